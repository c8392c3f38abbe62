import { authRestore, type AuthSessionDto } from '../../api';

let early: Promise<AuthSessionDto | null> | null = null;

/**
 * Asks for the saved session at once, while the rest of the page is still being evaluated and
 * rendered; the gate takes this answer on mount instead of asking again.
 */
export function restoreEarly(): void {
  if (early) return;
  early = authRestore();
  // The gate handles the outcome; until it takes it, a failure is not an unhandled one.
  early.catch(() => {});
}

/** The answer to the early ask when there is one not taken yet, else a new ask. */
export function takeRestore(): Promise<AuthSessionDto | null> {
  const answer = early ?? authRestore();
  early = null;
  return answer;
}
