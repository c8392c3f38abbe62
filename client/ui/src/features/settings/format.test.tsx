import { screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { Providers } from '../../Providers';
import { useSessionStore } from '../../store/session';
import { SESSION, resetStores } from '../../test/commands';
import { SettingsView } from './SettingsView';
import { formatExpiry } from './format';
import { renderPage } from '../../test/render';

vi.mock('../../api/invoke');

describe('the session expiry', () => {
  it.each([
    [undefined, '—'],
    [null, '—'],
    ['', '—'],
    ['next tuesday-ish', 'next tuesday-ish'],
    ['2031-05-06T07:08:09+00:00', new Date(Date.UTC(2031, 4, 6, 7, 8, 9)).toLocaleString()],
  ])('formats %j as %j', (value, shown) => {
    expect(formatExpiry(value)).toBe(shown);
  });
});

describe('the session card', () => {
  beforeEach(() => resetStores());

  function renderWith(session: Record<string, string>) {
    useSessionStore.setState({ session: session as never, ready: true });
    renderPage(
      <Providers>
        <SettingsView />
      </Providers>,
    );
  }

  it('shows the session fields, the entry in monospace', () => {
    renderWith({ ...SESSION });
    expect(screen.getByText('ops@example.com')).toHaveClass('mono');
    expect(screen.getByText('tenant-7')).toHaveClass('mono');
    expect(screen.getByText('merxel-desktop')).toHaveClass('mono');
    expect(screen.getByText(formatExpiry(SESSION.access_expires_at))).toBeInTheDocument();
  });

  it('falls back to va-zudi without a client id and to dashes without other fields', () => {
    renderWith({ user_id: 'u-1', access_expires_at: 'soon' });
    expect(screen.getByText('va-zudi')).toHaveClass('mono');
    expect(screen.getAllByText('—')).toHaveLength(2);
    expect(screen.getByText('soon')).toBeInTheDocument();
  });
});
