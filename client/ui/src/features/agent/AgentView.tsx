import { Button, Card, Col, List, Row, Tag } from 'antd';
import { CardExtra } from '../../components/CardExtra';
import { EmptyBlock } from '../../components/EmptyBlock';
import { PageHead } from '../../components/PageHead';
import { INTERCEPTION_RULES } from './rules';

export function AgentView() {
  return (
    <>
      <PageHead
        eyebrow="智能"
        title="智能助手"
        sub={
          <>
            Agent 在隔离环境内执行页面对话与操作，提交订单、支付、退款等动作由代码层拦截器<b>强制转人工</b>
            ，不依赖提示词约束。
          </>
        }
        actions={
          <>
            <Button>模板管理</Button>
            <Button type="primary">新建会话</Button>
          </>
        }
      />
      <Row gutter={[14, 14]}>
        <Col span={15}>
          <Card size="small" title="会话" extra={<CardExtra>按账号绑定环境</CardExtra>}>
            <EmptyBlock
              title="没有会话"
              body="选择账号后可开启会话；每一步的截图、模型输出与实际动作都会记录到本地日志。"
            />
          </Card>
        </Col>
        <Col span={9}>
          <Card
            size="small"
            title="拦截规则"
            extra={<CardExtra>代码层执行</CardExtra>}
            styles={{ body: { paddingTop: 0, paddingBottom: 0 } }}
          >
            <List
              className="mx-rule-list"
              size="small"
              dataSource={[...INTERCEPTION_RULES]}
              rowKey="action"
              renderItem={(rule) => (
                <List.Item extra={rule.blocked ? <Tag color="error">转人工</Tag> : <Tag color="success">允许</Tag>}>
                  {rule.action}
                </List.Item>
              )}
            />
          </Card>
        </Col>
      </Row>
    </>
  );
}
