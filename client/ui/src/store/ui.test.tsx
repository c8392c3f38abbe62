import { screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { user as setupUser } from '../test/commands';
import { renderPage } from '../test/render';

vi.mock('../api/invoke');

const SESSION = {
  user_id: 'u-1',
  tenant_id: 't',
  email: 'ops@example.com',
  client_id: 'c',
  access_expires_at: '2031-01-01T00:00:00+00:00',
  refresh_expires_at: '2031-02-01T00:00:00+00:00',
};

/** Loads the page's modules afresh, as a new page load does, after seeding storage. */
async function loadPage(stored: unknown) {
  window.localStorage.setItem('merxel-ui', JSON.stringify(stored));
  vi.resetModules();
  const { invoke } = await import('../api/invoke');
  vi.mocked(invoke).mockImplementation(async (cmd) => {
    if (cmd === 'auth_restore') return SESSION;
    throw `unexpected command ${cmd}`;
  });
  const { App } = await import('../App');
  // The frame is loaded on demand; loaded here, its modules are not part of what a test waits for.
  await import('../features/frame/Frame');
  const { useUiStore } = await import('./ui');
  return { App, useUiStore };
}

describe('the persisted UI store', () => {
  beforeEach(() => document.documentElement.removeAttribute('data-theme'));

  it('opens on the overview with no active account whatever the stored view', async () => {
    const { App, useUiStore } = await loadPage({
      state: { view: 'settings', activeAccountId: 9, collapsed: true, theme: 'pine' },
      version: 0,
    });
    renderPage(<App />);

    expect(await screen.findByText('经营总览', { selector: 'h1' })).toBeInTheDocument();
    const state = useUiStore.getState();
    expect(state.view).toBe('overview');
    expect(state.activeAccountId).toBeNull();
    // The two persisted fields are restored.
    expect(state.collapsed).toBe(true);
    expect(document.documentElement.getAttribute('data-theme')).toBe('pine');
  });

  it('ignores a stored theme it does not know', async () => {
    const { useUiStore } = await loadPage({ state: { theme: 'neon', collapsed: 'yes' }, version: 0 });
    expect(useUiStore.getState().theme).toBe('blue');
    expect(useUiStore.getState().collapsed).toBe(false);
  });

  it('keeps working in memory when the browser refuses local storage', async () => {
    const { useUiStore } = await loadPage({ state: {}, version: 0 });
    const refuse = () => {
      throw new DOMException('denied', 'SecurityError');
    };
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(refuse);
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(refuse);

    useUiStore.getState().setTheme('graphite');
    useUiStore.getState().toggleCollapsed();
    await useUiStore.persist.rehydrate();
    expect(useUiStore.getState()).toMatchObject({ theme: 'graphite', collapsed: true });
  });

  it('writes only collapsed and theme, under version 0, on every change', async () => {
    const { App, useUiStore } = await loadPage({ state: {}, version: 0 });
    renderPage(<App />);
    const user = setupUser();
    await screen.findByText('经营总览', { selector: 'h1' });
    await user.click(screen.getByLabelText('收起侧栏'));
    // Folded, the same button offers the way back.
    expect(screen.getByLabelText('展开侧栏')).toHaveAttribute('aria-expanded', 'false');
    useUiStore.getState().setView('report');
    useUiStore.getState().setActiveAccountId(3);

    expect(JSON.parse(window.localStorage.getItem('merxel-ui') ?? 'null')).toEqual({
      state: { collapsed: true, theme: 'blue' },
      version: 0,
    });
  });
});
