import { App as AntApp, ConfigProvider } from 'antd';
import zhCN from 'antd/locale/zh_CN';
import { useEffect, useMemo } from 'react';
import { Gate } from './features/gate/Gate';
import { useUiStore } from './store/ui';
import { applyThemeAttribute } from './theme/palettes';
import { themeConfig } from './theme/tokens';

export function App() {
  const theme = useUiStore((s) => s.theme);
  const config = useMemo(() => themeConfig(theme), [theme]);

  useEffect(() => applyThemeAttribute(theme), [theme]);

  return (
    // The toolkit would put a blank between two Chinese characters in a button ("登 录");
    // the page's texts are shown exactly as written.
    <ConfigProvider locale={zhCN} theme={config} button={{ autoInsertSpace: false }}>
      <AntApp>
        <Gate />
      </AntApp>
    </ConfigProvider>
  );
}
