import { describe, expect, it } from 'vitest';
import { filterCode, isValidCode, isValidEmail } from './rules';

describe('the e-mail rule', () => {
  it.each([
    ['a@b.c', true],
    ['first.last@mail.example.com', true],
    ['x@sub.domain', true],
    ['', false],
    ['plain', false],
    ['@b.c', false],
    ['a@@b.c', false],
    ['a@b@c.d', false],
    ['a@bc', false],
    ['a@.bc', false],
    ['a@bc.', false],
    ['a@.', false],
    ['a b@c.d', false],
    ['a@b.c d', false],
    ['a\t@b.c', false],
  ])('%j is %s', (email, valid) => {
    expect(isValidEmail(email)).toBe(valid);
  });
});

describe('the code filter', () => {
  it.each([
    ['123456', '123456'],
    ['12 34-56', '123456'],
    ['1234567890', '123456'],
    ['a1b2c3', '123'],
    ['１２３４５６', ''],
    ['', ''],
  ])('keeps %j as %j', (input, kept) => {
    expect(filterCode(input)).toBe(kept);
  });

  it('accepts exactly six digits as a code', () => {
    expect(isValidCode('012345')).toBe(true);
    expect(isValidCode('12345')).toBe(false);
    expect(isValidCode('1234567')).toBe(false);
  });
});
