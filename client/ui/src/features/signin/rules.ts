/** Length of a sign-in code. */
export const CODE_LENGTH = 6;

/** Seconds before another code may be requested. */
export const RESEND_SECONDS = 60;

/**
 * The e-mail rule: no white space, exactly one "@" with something before it, and a dot
 * after the "@" that has at least one character on each side. Callers trim first.
 */
export function isValidEmail(email: string): boolean {
  if (/\s/.test(email)) return false;
  const parts = email.split('@');
  if (parts.length !== 2) return false;
  const [local = '', domain = ''] = parts;
  if (local.length === 0) return false;
  return domain.slice(1, -1).includes('.');
}

/** What the code field keeps of any input: digits only, at most the first six. */
export function filterCode(input: string): string {
  return input.replace(/[^0-9]/g, '').slice(0, CODE_LENGTH);
}

export function isValidCode(code: string): boolean {
  return new RegExp(`^[0-9]{${CODE_LENGTH}}$`).test(code);
}
