import { create } from 'zustand';
import type { EnvironmentEvent, EnvironmentUsage, Id } from '../api';

export interface EnvironmentsState {
  /**
   * How each environment last stopped, by account, until it runs again: the view tells from it
   * why one stopped on its own (the memory budget).
   */
  stops: Record<Id, EnvironmentEvent>;
  stopped: (event: EnvironmentEvent) => void;
  /** Forgets the stops of the environments that a reading shows running again. */
  running: (list: EnvironmentUsage[]) => void;
}

export const useEnvironmentsStore = create<EnvironmentsState>()((set) => ({
  stops: {},
  stopped: (event) => set((state) => ({ stops: { ...state.stops, [event.accountId]: event } })),
  running: (list) =>
    set((state) => {
      const up = new Set(list.map((u) => u.accountId));
      return { stops: Object.fromEntries(Object.entries(state.stops).filter(([id]) => !up.has(Number(id)))) };
    }),
}));
