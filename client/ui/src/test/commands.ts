import { screen } from '@testing-library/react';
import userEvent, { PointerEventsCheckLevel } from '@testing-library/user-event';
import { vi } from 'vitest';
import { invoke } from '../api/invoke';
import type { AuthSessionDto, CommandName } from '../api/types';
import { useEnvironmentsStore } from '../store/environments';
import { useHealthStore } from '../store/health';
import { useSessionStore } from '../store/session';
import { useUiStore } from '../store/ui';

// Test files that use these helpers must also call `vi.mock('<path>/api/invoke')`.

export type Handler = (args: Record<string, unknown>) => unknown;

/**
 * Answers native commands from a table: a handler's value resolves the call, a thrown
 * string rejects it the way the native side does. Commands not in the table fail loudly.
 */
export function answerCommands(handlers: Partial<Record<CommandName, Handler>>) {
  const mock = vi.mocked(invoke);
  mock.mockReset();
  mock.mockImplementation(async (cmd, args) => {
    const handler = handlers[cmd];
    if (!handler) throw `unexpected command ${cmd}`;
    return handler(args) as never;
  });
  return mock;
}

export const SESSION: AuthSessionDto = {
  user_id: 'u-1',
  tenant_id: 'tenant-7',
  email: 'ops@example.com',
  client_id: 'merxel-desktop',
  access_expires_at: '2031-05-06T07:08:09+00:00',
  refresh_expires_at: '2031-06-06T07:08:09+00:00',
};

export function resetStores() {
  useUiStore.setState({ view: 'overview', collapsed: false, theme: 'blue', activeAccountId: null });
  useSessionStore.setState({ session: null, ready: false });
  useHealthStore.setState({ marks: {} });
  useEnvironmentsStore.setState({ stops: {} });
  document.documentElement.removeAttribute('data-theme');
}

// Role queries walk the toolkit's large trees slowly under jsdom; these look elements up
// by their visible text within a known kind of element instead.

export function menuItem(label: string): HTMLElement {
  return screen.getByText(label, { selector: '.ant-menu-title-content' });
}

export function findTitle(title: string): Promise<HTMLElement> {
  return screen.findByText(title, { selector: 'h1' });
}

export function button(label: string): HTMLButtonElement {
  const el = screen.getByText(label, { selector: 'button, button *' }).closest('button');
  if (!el) throw new Error(`no button "${label}"`);
  return el;
}

/**
 * A user-event session without the pointer-events check: that check asks jsdom for the
 * computed style of every ancestor, which is very slow under the toolkit's style sheets.
 */
export function user() {
  return userEvent.setup({ pointerEventsCheck: PointerEventsCheckLevel.Never });
}

/** Whether the segment showing `label` is the selected one. */
export function segmentSelected(label: string): boolean {
  const item = screen.getByText(label).closest('.ant-segmented-item');
  if (!item) throw new Error(`no segment "${label}"`);
  return item.classList.contains('ant-segmented-item-selected');
}
