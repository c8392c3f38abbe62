import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';
import type { Id } from '../api';
import { DEFAULT_THEME, isThemeKey, type ThemeKey } from '../theme/palettes';
import { safeLocalStorage } from './storage';

export const UI_STORE_KEY = 'merxel-ui';

/** The page's views; the frame's table (features/frame/views.ts) names and groups them. */
export type ViewKey =
  'overview' | 'accounts' | 'report' | 'supply' | 'orders' | 'agent' | 'audit' | 'settings' | 'workspace';

export interface UiState {
  view: ViewKey;
  collapsed: boolean;
  theme: ThemeKey;
  activeAccountId: Id | null;
  setView: (view: ViewKey) => void;
  toggleCollapsed: () => void;
  setTheme: (theme: ThemeKey) => void;
  setActiveAccountId: (id: Id | null) => void;
}

type Persisted = Pick<UiState, 'collapsed' | 'theme'>;

export const useUiStore = create<UiState>()(
  persist(
    (set) => ({
      view: 'overview',
      collapsed: false,
      theme: DEFAULT_THEME,
      activeAccountId: null,
      setView: (view) => set({ view }),
      toggleCollapsed: () => set((s) => ({ collapsed: !s.collapsed })),
      setTheme: (theme) => set({ theme }),
      setActiveAccountId: (activeAccountId) => set({ activeAccountId }),
    }),
    {
      name: UI_STORE_KEY,
      version: 0,
      storage: createJSONStorage(() => safeLocalStorage),
      partialize: (s): Persisted => ({ collapsed: s.collapsed, theme: s.theme }),
      // Only the two persisted fields are taken from storage, each only when well formed:
      // the page always opens on the overview with no active account.
      merge: (stored, current) => {
        const s = (stored ?? {}) as Partial<Record<keyof Persisted, unknown>>;
        return {
          ...current,
          collapsed: typeof s.collapsed === 'boolean' ? s.collapsed : current.collapsed,
          theme: isThemeKey(s.theme) ? s.theme : current.theme,
        };
      },
    },
  ),
);
