import { describe, expect, it } from 'vitest';
import { option } from '../features/report/salesTrendChart';
import { PALETTES, THEME_KEYS } from './palettes';
import { themeConfig } from './tokens';

describe('the palette reaches what the toolkit and the chart draw', () => {
  it.each(THEME_KEYS)('%s: the inputs focus ring and the trend line', (key) => {
    const primary = PALETTES[key].primary;
    const n = Number.parseInt(primary.slice(1), 16);
    const ring = `0 0 0 3px rgba(${(n >> 16) & 255},${(n >> 8) & 255},${n & 255},0.1)`;
    expect(themeConfig(key).components?.Input?.activeShadow).toBe(ring);

    const series = option([], primary).series as { lineStyle: { color: string }; itemStyle: { color: string } }[];
    expect(series[0]?.lineStyle.color).toBe(primary);
    expect(series[0]?.itemStyle.color).toBe(primary);
  });

  it('keeps the blue ring of the default theme', () => {
    expect(themeConfig('blue').components?.Input?.activeShadow).toBe('0 0 0 3px rgba(47,78,128,0.1)');
  });
});
