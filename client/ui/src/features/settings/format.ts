import type { AuthSessionDto } from '../../api';

/** Shown when the session does not name the application entry it was issued to. */
export const DEFAULT_CLIENT_ID = 'va-zudi';

/**
 * The session's expiry for people: "—" when absent, the text unchanged when it is not a
 * date, else the local date and time in the default locale's form.
 */
export function formatExpiry(value: string | null | undefined): string {
  if (!value) return '—';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return value;
  return date.toLocaleString();
}

export interface SessionRows {
  email: string;
  tenant: string;
  client: string;
  expires: string;
}

/** The texts of the session description list; missing fields get their fallbacks. */
export function sessionRows(session: Partial<AuthSessionDto> | null): SessionRows {
  return {
    email: session?.email || '—',
    tenant: session?.tenant_id || '—',
    client: session?.client_id || DEFAULT_CLIENT_ID,
    expires: formatExpiry(session?.access_expires_at),
  };
}
