import type { StateStorage } from 'zustand/middleware';

/**
 * Local storage that never throws: when the browser refuses it (disabled, full, private
 * mode), the stores keep working in memory only.
 */
export const safeLocalStorage: StateStorage = {
  getItem(name) {
    try {
      return window.localStorage.getItem(name);
    } catch {
      return null;
    }
  },
  setItem(name, value) {
    try {
      window.localStorage.setItem(name, value);
    } catch {
      // memory only
    }
  },
  removeItem(name) {
    try {
      window.localStorage.removeItem(name);
    } catch {
      // memory only
    }
  },
};
