import { act } from '@testing-library/react';
import { vi } from 'vitest';
import type { Account, Platform, Shop } from '../../api';

// Records and timing helpers for the tests of the accounts view and the workspace.

export function platform(overrides: Partial<Platform> = {}): Platform {
  return {
    id: 1,
    tenant_id: 0,
    code: 'doudian',
    name: '抖店',
    region: 'domestic',
    kind: 'shop',
    site_url: 'https://fxg.example.test',
    login_url: 'https://fxg.example.test/login/common',
    home_url: 'https://fxg.example.test/ffa/mshop/homepage/index',
    max_concurrency: 1,
    ...overrides,
  };
}

export function account(overrides: Partial<Account> = {}): Account {
  return {
    id: 7,
    tenant_id: 0,
    platform_id: 1,
    label: '抖店 账号 7',
    login_name: null,
    login_hint: null,
    profile_path: '/data/profiles/acct-7',
    debug_port: 9333,
    last_login_at: '2024-06-02 10:11:12',
    external_user_id: null,
    collect_enabled: true,
    state: 'normal',
    proxy: null,
    remark: null,
    group_id: null,
    ...overrides,
  };
}

export function shop(overrides: Partial<Shop> = {}): Shop {
  return { id: 1, account_id: 7, platform_shop_id: null, shop_name: '测试旗舰店', is_primary: true, ...overrides };
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets fake time pass and the promises it settles run, inside React's act. */
export const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
