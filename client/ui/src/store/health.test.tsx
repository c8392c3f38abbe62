import { screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { Providers } from '../Providers';
import { TopBar } from '../features/frame/TopBar';
import { OverviewView } from '../features/overview/OverviewView';
import { resetStores } from '../test/commands';
import { renderPage } from '../test/render';
import { applyHealth, standingMarks, useHealthStore, type HealthEvent } from './health';

vi.mock('../api/invoke');

const lost = (accountId: number, state: HealthEvent['state'] = 'need_login'): HealthEvent => ({
  accountId,
  kind: 'dropped',
  recovery: false,
  state,
  note: '平台已退出登录，需重新登录',
  at: '2026-12-13T21:00:00+00:00',
});

describe('the health marks', () => {
  it('marks an account on a lost session or a silent browser and clears it on the recovery', () => {
    let marks = applyHealth({}, lost(1));
    marks = applyHealth(marks, { ...lost(2, 'normal'), kind: 'silent', note: '调试端口无响应，窗口可能已关闭' });
    expect(Object.keys(marks)).toEqual(['1', '2']);
    marks = applyHealth(marks, { ...lost(1, 'normal'), kind: 'back', recovery: true, note: '已恢复登录' });
    // The native side's verdict decides, not the note: a reworded note still ends the mark.
    marks = applyHealth(marks, {
      ...lost(2, 'normal'),
      kind: 'answers_again',
      recovery: true,
      note: '浏览器又能用了',
    });
    expect(marks).toEqual({});
  });

  it("marks a question that waits unseen, and its end clears that mark but never a lost sign-in's", () => {
    const asks = (accountId: number): HealthEvent => ({
      ...lost(accountId, 'normal'),
      kind: 'dialog_waiting',
      note: '页面有对话框等待回应：确定删除这个商品吗？',
    });
    const gone = (accountId: number): HealthEvent => ({
      ...lost(accountId, 'normal'),
      kind: 'dialog_gone',
      recovery: true,
      note: '页面的对话框已结束',
    });
    let marks = applyHealth(applyHealth({}, asks(1)), lost(2));
    expect(Object.keys(marks)).toEqual(['1', '2']);
    marks = applyHealth(applyHealth(marks, gone(1)), gone(2));
    expect(Object.keys(marks)).toEqual(['2']);
  });

  it('keeps a mark until the list shows the account signed in again, and drops marks of removed accounts', () => {
    const marks = applyHealth(applyHealth(applyHealth({}, lost(1)), lost(2)), {
      ...lost(3, 'normal'),
      kind: 'silent',
      note: '无响应',
    });
    const standing = standingMarks(marks, [
      { id: 1, state: 'need_login' },
      { id: 2, state: 'normal' },
      { id: 3, state: 'normal' },
    ]);
    expect(Object.keys(standing)).toEqual(['1', '3']);
    expect(standingMarks(marks, [])).toEqual({});
  });

  it("are counted by the top bar's 待接管 and the overview's 待你处理", () => {
    resetStores();
    useHealthStore.setState({ marks: applyHealth(applyHealth({}, lost(1)), lost(4)) });
    renderPage(
      <Providers>
        <TopBar />
        <OverviewView />
      </Providers>,
    );
    expect(screen.getByText('待接管 2')).toBeInTheDocument();
    expect(screen.getByText('掉线 2')).toBeInTheDocument();
  });
});
