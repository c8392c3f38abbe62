import { screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Providers } from '../../Providers';
import { OverviewView } from './OverviewView';
import { overviewEyebrow } from './eyebrow';
import { renderPage } from '../../test/render';

describe('the overview eyebrow', () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    [new Date(2024, 5, 2, 9, 30), '2024-06-02 周日 · 本地模式'],
    [new Date(2024, 5, 8, 23, 59), '2024-06-08 周六 · 本地模式'],
    [new Date(2025, 0, 6, 0, 0), '2025-01-06 周一 · 本地模式'],
  ])('reads %s as %j', (date, text) => {
    expect(overviewEyebrow(date)).toBe(text);
  });

  it('shows 周日 on a Sunday, from the local clock', () => {
    vi.useFakeTimers({ now: new Date(2024, 5, 2, 0, 5), toFake: ['Date'] });
    renderPage(
      <Providers>
        <OverviewView />
      </Providers>,
    );
    expect(screen.getByText('2024-06-02 周日 · 本地模式')).toBeInTheDocument();
  });
});
