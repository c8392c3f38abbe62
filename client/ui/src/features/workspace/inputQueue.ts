import type { InputEvent, InputOutcome } from '../../api';

/** As many events as the native side takes in one call. */
export const MOST_EVENTS_PER_CALL = 1000;

export interface InputQueueHandlers {
  send: (events: InputEvent[]) => Promise<InputOutcome>;
  onOutcome: (outcome: InputOutcome) => void;
  onError: (err: unknown) => void;
}

/**
 * The person's acts on their way to the page: one call at a time, in the order they were made.
 * What is made while a call is under way waits for it and leaves with the next one. A move
 * waiting behind another move replaces it (the pointer ends where it was left), but nothing
 * else is merged, so a move never passes a press. A call that failed is not made again: its
 * acts may have landed.
 */
export class InputQueue {
  private waiting: InputEvent[] = [];
  private busy = false;
  private closed = false;

  constructor(private readonly handlers: InputQueueHandlers) {}

  push(event: InputEvent): void {
    if (this.closed) return;
    const last = this.waiting[this.waiting.length - 1];
    if (event.type === 'mouseMoved' && last?.type === 'mouseMoved') {
      this.waiting[this.waiting.length - 1] = event;
    } else {
      this.waiting.push(event);
    }
    this.flush();
  }

  /** Sends nothing more; a call under way still settles, its outcome unused. */
  close(): void {
    this.closed = true;
    this.waiting = [];
  }

  private flush(): void {
    if (this.busy || this.closed || this.waiting.length === 0) return;
    const batch = this.waiting.slice(0, MOST_EVENTS_PER_CALL);
    this.waiting = this.waiting.slice(batch.length);
    this.busy = true;
    this.handlers
      .send(batch)
      .then(
        (outcome) => {
          if (!this.closed) this.handlers.onOutcome(outcome);
        },
        (err: unknown) => {
          if (!this.closed) this.handlers.onError(err);
        },
      )
      .finally(() => {
        this.busy = false;
        this.flush();
      });
  }
}
