import { describe, expect, it } from 'vitest';
import type { AccountProxy } from '../../api';
import { checksStoredProxy, proxyFields, proxyInput, proxyText } from './proxyRules';

const STORED: AccountProxy = {
  scheme: 'http',
  host: '10.0.0.7',
  port: 3128,
  username: 'alice',
  has_password: true,
  password_place: 'keychain',
};

describe('the proxy form', () => {
  it.each([
    ['an untouched password is left out, so the stored one stays', {}, { username: 'alice' }],
    ['a typed password replaces it', { password: 'new' }, { username: 'alice', password: 'new' }],
    ['clearing sends null', { clearPassword: true, password: 'typed' }, { username: 'alice', password: null }],
    ['an empty user name is null', { username: '' }, { username: null }],
  ])('%s', (_what, patch, expected) => {
    expect(proxyInput({ ...proxyFields(STORED), ...patch })).toEqual({
      scheme: 'http',
      host: '10.0.0.7',
      port: 3128,
      ...expected,
    });
  });

  it('sends a SOCKS5 proxy without credentials, whatever the fields hold', () => {
    const fields = { ...proxyFields(STORED), scheme: 'socks5' as const, password: 'p', host: ' h.example ' };
    expect(proxyInput(fields)).toEqual({ scheme: 'socks5', host: 'h.example', port: 3128 });
  });

  it('checks the stored proxy only while the form still says what is stored', () => {
    const fields = proxyFields(STORED);
    expect(checksStoredProxy(fields, STORED)).toBe(true);
    expect(checksStoredProxy({ ...fields, port: 8080 }, STORED)).toBe(false);
    expect(checksStoredProxy({ ...fields, password: 'typed' }, STORED)).toBe(false);
    expect(checksStoredProxy(fields, { ...STORED, has_password: false })).toBe(false);
  });

  it('names the exit of a row without its credentials', () => {
    expect(proxyText(STORED)).toBe('http://10.0.0.7:3128');
    expect(proxyText(null)).toBe('本机出口');
  });
});
