import { create } from 'zustand';
import type { AuthSessionDto } from '../api';

export interface SessionState {
  /** The signed-in session, or null (never persisted by the page). */
  session: AuthSessionDto | null;
  /** False until the start-up gate has asked the native side for a saved session. */
  ready: boolean;
  setSession: (session: AuthSessionDto | null) => void;
  setReady: (ready: boolean) => void;
}

export const useSessionStore = create<SessionState>()((set) => ({
  session: null,
  ready: false,
  setSession: (session) => set({ session }),
  setReady: (ready) => set({ ready }),
}));
