import type { EnvironmentEvent, EnvironmentUsage, Id } from '../../api';

// How an environment and its cost read in the page.

const MIB = 1024 * 1024;

/** Memory in MB below a gigabyte, else GB with one decimal; "—" when unknown. */
export function formatBytes(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes) || bytes < 0) return '—';
  if (bytes < 1024 * MIB) return `${Math.round(bytes / MIB)} MB`;
  return `${(bytes / (1024 * MIB)).toFixed(1)} GB`;
}

/** Busy cores as a percentage of one core ("3%", "120%"); "—" before a reading. */
export function formatCpu(share: number | null | undefined): string {
  if (share === null || share === undefined || !Number.isFinite(share)) return '—';
  return `${Math.round(share * 100)}%`;
}

/** One line of cost: "内存 312 MB · CPU 3%". */
export const costLine = (usage: EnvironmentUsage): string =>
  `内存 ${formatBytes(usage.pssBytes)} · CPU ${formatCpu(usage.cpuShare)}`;

export type TagColor = 'success' | 'processing' | 'default' | 'warning';

/** The environment's state as a tag: running headless or headed, or not running. */
export function environmentTag(usage: EnvironmentUsage | undefined): { text: string; color: TagColor } {
  if (!usage) return { text: '未启动', color: 'default' };
  if (usage.state === 'starting') return { text: '启动中', color: 'processing' };
  if (usage.state === 'stopping') return { text: '停止中', color: 'processing' };
  if (!usage.headless) return { text: '运行中 · 有头', color: 'success' };
  return usage.parked
    ? { text: '运行中 · 无头 · 已停放', color: 'success' }
    : { text: '运行中 · 无头', color: 'success' };
}

/** Why an environment stopped without the user asking; null for the user's own stop. */
export function stopNote(event: EnvironmentEvent): string | null {
  if (event.reason !== 'memory_budget') return null;
  const detail =
    event.totalPssBytes !== undefined && event.budgetBytes !== undefined
      ? `（合计 ${formatBytes(event.totalPssBytes)}，预算 ${formatBytes(event.budgetBytes)}）`
      : '';
  return `内存超出预算，已自动停止${detail}`;
}

/** The notes of the environments that stopped on their own, by account. */
export function stopNotes(stops: Record<Id, EnvironmentEvent>): Record<Id, string> {
  const notes: Record<Id, string> = {};
  for (const event of Object.values(stops)) {
    const note = stopNote(event);
    if (note) notes[event.accountId] = note;
  }
  return notes;
}

/** How many environments run and what they take together. */
export function totals(list: EnvironmentUsage[]): { count: number; pssBytes: number } {
  return { count: list.length, pssBytes: list.reduce((sum, u) => sum + u.pssBytes, 0) };
}
