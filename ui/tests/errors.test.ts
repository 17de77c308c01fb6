import { describe, expect, it } from 'vitest';
import { readError } from '../src/api/errors';

describe('reading a failure', () => {
  it.each([
    ['a native code', 'backend: not_logged_in', 'backend: not_logged_in', 'not_logged_in'],
    ['a native pause', 'backend: paused', 'backend: paused', 'paused'],
    ['a native message that is no code', 'backend: delete 404 {}', 'backend: delete 404 {}', null],
    ['a system error’s own text', 'No such file or directory', 'No such file or directory', null],
    ['an Error of the page', new Error('rate <limited>'), 'rate <limited>', null],
    ['an Error turned into text', 'Error: rate limited', 'rate limited', null],
    [
      'an Error whose message starts with the prefix',
      new Error('Error:  backend: paused'),
      'backend: paused',
      'paused',
    ],
    ['an object without a message', { status: 409 }, '{"status":409}', null],
    ['nothing', undefined, '', null],
  ] as const)('%s', (_n, e, text, code) => {
    const err = readError(e);
    expect([err.text, err.code]).toEqual([text, code]);
  });

  it('finds codes inside a longer text, in any case', () => {
    const err = readError('backend: login failed: INVALID_CREDENTIALS');
    expect(err.has('invalid_credentials')).toBe(true);
    expect(err.has('invalid_token', 'not_found')).toBe(false);
    expect(readError(new Error('upload 409 quota')).has('quota', '409')).toBe(true);
  });
});
