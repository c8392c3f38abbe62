import { create } from 'zustand';
import type { EnvironmentEvent, EnvironmentUsage, Id } from '../api';
import { stopNote } from '../features/environments/cost';

export interface EnvironmentsState {
  /** The running environments by account, as the last reading saw them. */
  usage: Record<Id, EnvironmentUsage>;
  /** Why an environment stopped on its own (the memory budget), until it runs again. */
  notes: Record<Id, string>;
  setUsage: (list: EnvironmentUsage[]) => void;
  stopped: (event: EnvironmentEvent) => void;
}

export const useEnvironmentsStore = create<EnvironmentsState>()((set) => ({
  usage: {},
  notes: {},
  setUsage: (list) =>
    set((state) => {
      const usage = Object.fromEntries(list.map((u) => [u.accountId, u]));
      // A note holds only while its environment is down.
      const notes = Object.fromEntries(Object.entries(state.notes).filter(([id]) => !(id in usage)));
      return { usage, notes };
    }),
  stopped: (event) =>
    set((state) => {
      const usage = { ...state.usage };
      delete usage[event.accountId];
      const note = stopNote(event);
      const notes = { ...state.notes };
      if (note) notes[event.accountId] = note;
      else delete notes[event.accountId];
      return { usage, notes };
    }),
}));
