import { App as AntApp, ConfigProvider } from 'antd';
// The ES module: the CommonJS entry reaches the bundle wrapped in a module object, and the
// toolkit then falls back to its English texts.
import zhCN from 'antd/es/locale/zh_CN';
import { useEffect, useMemo, type ReactNode } from 'react';
import { useUiStore } from './store/ui';
import { applyThemeAttribute } from './theme/palettes';
import { themeConfig } from './theme/tokens';

/** The toolkit's locale and theme, following the UI store's theme at once. */
export function Providers({ children }: { children: ReactNode }) {
  const theme = useUiStore((s) => s.theme);
  const config = useMemo(() => themeConfig(theme), [theme]);

  useEffect(() => applyThemeAttribute(theme), [theme]);

  return (
    // The toolkit would put a blank between two Chinese characters in a button ("登 录");
    // the page's texts are shown exactly as written.
    <ConfigProvider locale={zhCN} theme={config} button={{ autoInsertSpace: false }}>
      <AntApp>{children}</AntApp>
    </ConfigProvider>
  );
}
