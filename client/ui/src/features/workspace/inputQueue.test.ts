import { describe, expect, it } from 'vitest';
import type { InputEvent, InputOutcome } from '../../api';
import { deferred, type Deferred } from '../accounts/fixtures';
import { InputQueue } from './inputQueue';

const NOTHING: InputOutcome = { select: null, menu: null, copied: null };
const move = (x: number): InputEvent => ({ type: 'mouseMoved', x, y: 0 });

function queue() {
  const calls: { events: InputEvent[]; answer: Deferred<InputOutcome> }[] = [];
  const errors: unknown[] = [];
  const q = new InputQueue({
    send: (events) => {
      const answer = deferred<InputOutcome>();
      calls.push({ events, answer });
      return answer.promise;
    },
    onOutcome: () => {},
    onError: (err) => errors.push(err),
  });
  return { q, calls, errors };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('the input queue', () => {
  it('sends one call at a time in order, merging a move only with the moves after it', async () => {
    const { q, calls } = queue();
    q.push(move(1));
    q.push(move(2));
    q.push(move(3));
    q.push({ type: 'mousePressed', x: 3, y: 0, button: 'left' });
    q.push(move(4));
    q.push(move(5));
    q.push({ type: 'keyDown', key: 'a' });
    q.push(move(6));
    expect(calls.map((c) => c.events)).toEqual([[move(1)]]);

    calls[0]!.answer.resolve(NOTHING);
    await settle();
    expect(calls[1]!.events).toEqual([
      move(3),
      { type: 'mousePressed', x: 3, y: 0, button: 'left' },
      move(5),
      { type: 'keyDown', key: 'a' },
      move(6),
    ]);
    expect(calls).toHaveLength(2);
  });

  it('never sends a failed call again, and goes on with what came after it', async () => {
    const { q, calls, errors } = queue();
    q.push({ type: 'keyDown', key: 'a' });
    q.push({ type: 'keyUp', key: 'a' });
    calls[0]!.answer.reject('浏览器环境错误: 操作可能已送达页面');
    await settle();
    expect(errors).toHaveLength(1);
    expect(calls.map((c) => c.events)).toEqual([[{ type: 'keyDown', key: 'a' }], [{ type: 'keyUp', key: 'a' }]]);
  });
});
