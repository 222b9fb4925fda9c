// Idempotency keys that belong to one intent (a tender, a new order): a
// resend of it after a lost answer reuses the key, so nothing is charged or
// created twice; once the hub has answered, the next attempt is a new intent.
import { ApiFailure, newKey } from './frame';

export const uuid = () => newKey();

/** The hub gave no answer that it keeps: the same key may go again. */
export function unanswered(e: unknown): boolean {
  if (!(e instanceof ApiFailure)) return true;
  return e.status === 0 || e.status >= 500 || e.code === 'request_in_progress';
}

export class Intent {
  key = uuid();
  async run<T>(fn: (key: string) => Promise<T>): Promise<T> {
    try {
      const r = await fn(this.key);
      this.key = uuid();
      return r;
    } catch (e) {
      if (!unanswered(e)) this.key = uuid();
      throw e;
    }
  }
}
