// What did not print, in one home: a kitchen ticket or a bill the printer
// did not print, kept by order and printer until it prints, also across a
// reload (the hub prints a ticket once, when its lines are sent: nothing
// else remembers it). Read from either answer the hub gives (a send's
// `printErrors`, a receipt's 503 "printer_error" with them in its details)
// and worded once. Beside them, the printers: one typed read, one live copy.
import { signal } from '@preact/signals';
import { api } from './api';
import { toAppError } from './errors';
import { registerMessages, t } from './i18n';
import { shared } from './live';

registerMessages({
  es: {
    'print.failed': '{printer} no imprimió: {message}.',
    'print.code.timeout': 'la impresora no respondió a tiempo',
    'print.code.unreachable': 'no se pudo conectar con la impresora',
    'print.code.invalid_address': 'la dirección de la impresora no es válida',
    'print.code.no_answer': 'recibió el ticket pero no confirmó que lo imprimió (¿sin papel, tapa abierta o atascada?)',
    'print.code.paper_out': 'no tiene papel',
    'print.code.cover_open': 'tiene la tapa abierta',
    'print.code.printer_fault': 'avisa de una avería (papel atascado o cortador)',
    'print.code.printer_down': 'no responde desde hace un rato; se sigue comprobando',
    'print.code.not_in_range': 'la impresora Bluetooth está apagada o fuera de alcance',
  },
  en: {
    'print.failed': '{printer} did not print: {message}.',
    'print.code.timeout': 'the printer did not answer in time',
    'print.code.unreachable': 'could not connect to the printer',
    'print.code.invalid_address': "the printer's address is not valid",
    'print.code.no_answer': 'it took the ticket but did not confirm printing it (out of paper, cover open or jammed?)',
    'print.code.paper_out': 'it is out of paper',
    'print.code.cover_open': 'its cover is open',
    'print.code.printer_fault': 'it reports a fault (paper jam or cutter)',
    'print.code.printer_down': 'it has not been answering for a while; it is being checked',
    'print.code.not_in_range': 'the Bluetooth printer is off or out of range',
  },
});

/** The hub's word on one print: itemIds, a kitchen ticket's lines (to print it again); lastReachableAt, printer_down only. */
export interface PrintFailure { printerId: string; printerName: string; code: string; message: string; itemIds?: string[] | null; lastReachableAt?: number | null }

export type PrinterKind = 'network' | 'bluetooth' | 'device';
export interface Printer {
  id: string; name: string; kind: PrinterKind; address: string; paperMm: number; isReceipt: boolean;
  opensDrawer: boolean; stationIds: string[];
  /** false once a test print found that it never answers status requests */
  answersStatus?: boolean;
}

/** The printers, with the work areas each prints for. */
export const printersData = shared('printers', () => api.get<Printer[]>('/printers'), {
  topics: ['system', 'menu'],
  filter: (e) => e.entity === 'printer' || e.entity === 'station',
});
export const usePrinters = () => printersData.use();

/** A print that did not print: a kitchen ticket (with its lines as they were sent), or the bill or a copy. */
export interface Unprinted extends PrintFailure {
  orderId: string;
  of: 'ticket' | 'bill';
  /** the ticket's lines and its order's number and table, to say which they were anywhere (the inbox, after a reload) */
  lines?: { id: string; quantity: number; name: string }[];
  number?: string;
  tableName?: string | null;
}
/** What a send's answer tells of its order. */
interface Sent { id: string; number: string; tableName?: string | null; items: { id: string; quantity: number; name: string }[] }

/** The failure in the staff's words: the hub's English only when the code is new to this screen. */
export function printFailureText(p: PrintFailure): string {
  const key = `print.code.${p.code}`;
  const reason = t(key);
  return t('print.failed', { printer: p.printerName, message: reason === key ? p.message : reason });
}

/** The failures of a receipt's or a reprint's refusal (503 "printer_error"); null for any other failure. */
export function failuresOf(e: unknown): PrintFailure[] | null {
  const err = toAppError(e);
  const list = err.details.printErrors as PrintFailure[] | undefined;
  return err.code === 'printer_error' && Array.isArray(list) && list.length ? list : null;
}

const STORE = 'tavlo.prints';
function restore(): Unprinted[] {
  try {
    const list = JSON.parse(localStorage.getItem(STORE) ?? '[]') as unknown;
    return Array.isArray(list) ? list.filter((x) => x && typeof x.orderId === 'string' && typeof x.printerId === 'string') : [];
  } catch {
    return [];
  }
}
/** Every print not yet printed, oldest first. */
export const unprinted = signal<Unprinted[]>(restore());
function set(list: Unprinted[]) {
  unprinted.value = list;
  try {
    if (list.length) localStorage.setItem(STORE, JSON.stringify(list));
    else localStorage.removeItem(STORE);
  } catch {
    // storage full or refused: they stay in this page
  }
}
const same = (a: Unprinted, b: { orderId: string; printerId: string; of: string }) => a.orderId === b.orderId && a.printerId === b.printerId && a.of === b.of;

/**
 * A send's answer: each failed ticket is kept, joined to a ticket of the
 * same order that failed on the same printer before (one reprint prints
 * both); `items` name the lines.
 */
export function noteTickets(order: Sent, failed: PrintFailure[]) {
  if (!failed.length) return;
  const { id: orderId, items } = order;
  const of = { number: order.number, tableName: order.tableName ?? null };
  let list = unprinted.peek();
  for (const f of failed) {
    const lines = (f.itemIds ?? []).map((id) => items.find((i) => i.id === id)).filter((i) => i != null).map((i) => ({ id: i!.id, quantity: i!.quantity, name: i!.name }));
    const before = list.find((x) => same(x, { orderId, printerId: f.printerId, of: 'ticket' }));
    const next: Unprinted = before && f.itemIds
      ? { ...before, ...f, ...of, itemIds: [...new Set([...(before.itemIds ?? []), ...f.itemIds])], lines: [...(before.lines ?? []), ...lines.filter((l) => !before.lines?.some((b) => b.id === l.id))] }
      : { ...f, ...of, orderId, of: 'ticket', lines };
    list = before ? list.map((x) => (x === before ? next : x)) : [...list, next];
  }
  set(list);
}

/** The bill (or a copy) of an order did not print: kept until one prints. */
export function noteBill(orderId: string, failed: PrintFailure[]) {
  const rest = unprinted.peek().filter((x) => !(x.orderId === orderId && x.of === 'bill'));
  set([...rest, ...failed.map((f): Unprinted => ({ ...f, orderId, of: 'bill' }))]);
}

/** A ticket tried again and failed again (where it was last tried), or printed (`now` null). */
export function reprinted(p: Unprinted, now: PrintFailure | null) {
  const list = unprinted.peek();
  set(now ? list.map((x) => (x === p ? { ...p, ...now, itemIds: p.itemIds } : x)) : list.filter((x) => x !== p));
}

/** The order was paid or closed: what did not print of it is no longer owed. */
export const forgetPrints = (orderId: string) => set(unprinted.peek().filter((x) => x.orderId !== orderId));

/** The bill of an order printed: its failures go. */
export const billPrinted = (orderId: string) => set(unprinted.peek().filter((x) => !(x.orderId === orderId && x.of === 'bill')));

/** An order's prints not yet printed (in a component: followed). */
export const unprintedOf = (orderId: string | null | undefined, of?: 'ticket' | 'bill') =>
  orderId ? unprinted.value.filter((x) => x.orderId === orderId && (!of || x.of === of)) : [];

/** Prints the lines of a failed ticket again, on its printer or another. */
export const printTicket = (orderId: string, printerId: string, itemIds: string[]) =>
  api.post<null>(`/orders/${encodeURIComponent(orderId)}/reprint`, { printerId, itemIds });
