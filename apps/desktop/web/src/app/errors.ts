// One error type for everything the interface shows: API answers, the shell's
// command errors and failures of the network. `code` is what the message table
// translates; `message` is shown when it has no text for the code.
export interface FieldError {
  field: string;
  code: string;
}

export class AppError extends Error {
  readonly code: string;
  readonly status: number;
  readonly details: Record<string, unknown>;

  constructor(code: string, message: string, status = 0, details: Record<string, unknown> = {}) {
    super(message || code);
    this.name = 'AppError';
    this.code = code;
    this.status = status;
    this.details = details;
  }

  /** The field problems of a 422 "validation_failed" answer. */
  get fields(): FieldError[] {
    const f = this.details.fields;
    return Array.isArray(f) ? (f as FieldError[]) : [];
  }

  /** A refusal that a manager's one-time approval can lift. */
  get overridable(): boolean {
    return this.code === 'forbidden' && this.details.overridable === true;
  }
}

/** Turns whatever a promise rejected with into an AppError. */
export function toAppError(e: unknown): AppError {
  if (e instanceof AppError) return e;
  if (e && typeof e === 'object' && 'code' in e) {
    const o = e as { code?: unknown; message?: unknown };
    const code = typeof o.code === 'string' ? o.code : '';
    const message = typeof o.message === 'string' ? o.message : '';
    if (code) return new AppError(code, message || code);
    return new AppError('internal', message);
  }
  if (e instanceof Error) return new AppError('internal', e.message);
  return new AppError('internal', typeof e === 'string' ? e : String(e));
}
