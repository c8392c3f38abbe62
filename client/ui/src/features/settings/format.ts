import type { AuthSessionDto, KeychainLook } from '../../api';
import { formatDateTime } from '../../text/time';

/** Shown when the session does not name the application entry it was issued to. */
export const DEFAULT_CLIENT_ID = 'va-zudi';

export interface SessionRows {
  email: string;
  tenant: string;
  client: string;
  expires: string;
}

/**
 * The texts of the session description list; missing fields get their fallbacks. The session
 * ends when its refresh token does: the access token is renewed silently until then.
 */
export function sessionRows(session: Partial<AuthSessionDto> | null): SessionRows {
  return {
    email: session?.email || '—',
    tenant: session?.tenant_id || '—',
    client: session?.client_id || DEFAULT_CLIENT_ID,
    expires: formatDateTime(session?.refresh_expires_at),
  };
}

/** A file size for people: bytes, KB or MB with one decimal. */
export function formatBytes(bytes: number | null): string {
  if (bytes === null) return '大小未知';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export const KEYCHAIN_TEXT: Record<KeychainLook, string> = {
  present: '已存副本',
  absent: '可访问，未存副本',
  unreachable: '无法访问',
  unknown: '未知（2 秒内无响应）',
};

/** The schema version as the migrations number it: three digits. */
export const schemaText = (version: number): string => String(version).padStart(3, '0');
