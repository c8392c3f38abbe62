export type ThemeKey = 'blue' | 'pine' | 'graphite';

export interface Palette {
  /** Shown in the settings' theme control. */
  label: string;
  primary: string;
  /** Pressed state and links. */
  primaryActive: string;
  /** Background of the selected menu item. */
  tint: string;
  soft: string;
}

export const DEFAULT_THEME: ThemeKey = 'blue';

export const PALETTES: Record<ThemeKey, Palette> = {
  blue: { label: '深蓝（默认）', primary: '#2F4E80', primaryActive: '#223A61', tint: '#E9EFF9', soft: '#F5F8FC' },
  pine: { label: '松绿', primary: '#1F6A57', primaryActive: '#164C3E', tint: '#E6F2ED', soft: '#F4FAF7' },
  graphite: { label: '石墨', primary: '#2A2D2C', primaryActive: '#141716', tint: '#EDEDE9', soft: '#F7F7F4' },
};

export const THEME_KEYS = Object.keys(PALETTES) as ThemeKey[];

export function isThemeKey(value: unknown): value is ThemeKey {
  return typeof value === 'string' && Object.prototype.hasOwnProperty.call(PALETTES, value);
}

/**
 * Puts the theme on the document root: the page's CSS variables follow `data-theme`,
 * and the default theme is the absence of the attribute.
 */
export function applyThemeAttribute(theme: ThemeKey, root: HTMLElement = document.documentElement): void {
  if (theme === DEFAULT_THEME) root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', theme);
}
