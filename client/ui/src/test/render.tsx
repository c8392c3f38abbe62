import { StyleProvider } from '@ant-design/cssinjs';
import { render, type RenderResult } from '@testing-library/react';
import type { ReactElement, ReactNode } from 'react';
import { ServerState } from '../queries/ServerState';

// The toolkit writes its style sheets while it renders; jsdom parses each one and consults
// all of them on every computed-style lookup, which makes renders very slow. Tests read the
// page's structure and texts, not its paint, so the sheets go to an element outside the
// document.
const detachedStyles = document.createElement('div');

function StyleSink({ children }: { children: ReactNode }) {
  return <StyleProvider container={detachedStyles}>{children}</StyleProvider>;
}

/** The styles' sink, and a fresh query cache as the frame gives its views. */
function PageWrapper({ children }: { children: ReactNode }) {
  return (
    <StyleSink>
      <ServerState>{children}</ServerState>
    </StyleSink>
  );
}

export function renderPage(ui: ReactElement): RenderResult {
  return render(ui, { wrapper: PageWrapper });
}
