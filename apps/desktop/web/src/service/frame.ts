// What the service screens take from the frame, in one place.
import { AppError, amountText, errorText as frameText, fieldText, formats, locale, money, parseAmount, parseDecimal, newKey, photo, registerMessages, request, t, time, toAppError, can as frameCan } from '../app';
import { toast as frameToast } from '../ui';
export { ToastDock } from '../ui';
import type { Permission } from './types';

export { AppError as ApiFailure, amountText, fieldText, locale, money, newKey, parseAmount, parseDecimal, registerMessages, t };

export interface CallOptions {
  /** the idempotency key of this intent; the client makes one when absent */
  key?: string;
  overrideToken?: string;
}

export function call<T>(method: string, path: string, body?: unknown, o: CallOptions = {}): Promise<T> {
  return request<T>(method, path, { body, idempotencyKey: o.key, overrideToken: o.overrideToken });
}

export const can = (p: Permission) => frameCan(p);
export const currencyDigits = () => formats.value.currencyDigits;
export const clock = (ms: number) => time(ms);
export const errorText = (e: unknown) => frameText(toAppError(e));
export const toast = (text: string, kind: 'info' | 'ok' | 'warn' | 'error' = 'info', key?: string) => frameToast(text, kind as any, undefined, key);
export const photoSrc = (url: string) => photo(url);
