// A kitchen ticket that did not print stays on the screen that sent it, with
// its lines, until it is printed again, here on the same printer or on
// another one, or the order is left. Nothing else keeps it: the hub prints a
// ticket once, when its lines are sent.
import { signal } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';
import { api, registerMessages, t, time, toAppError } from '../app';
import { Button, Name } from '../ui';
import { desk } from './desk';
import { failure } from './messages';
import type { PrintFailure } from './types';

registerMessages({
  es: {
    'svc.print.code.timeout': 'la impresora no respondió a tiempo',
    'svc.print.code.unreachable': 'no se pudo conectar con la impresora',
    'svc.print.code.invalid_address': 'la dirección de la impresora no es válida',
    'svc.print.code.no_answer': 'recibió el ticket pero no confirmó que lo imprimió (¿sin papel, tapa abierta o atascada?)',
    'svc.print.code.paper_out': 'no tiene papel',
    'svc.print.code.cover_open': 'tiene la tapa abierta',
    'svc.print.code.printer_fault': 'avisa de una avería (papel atascado o cortador)',
    'svc.print.code.printer_down': 'no responde desde hace un rato; se sigue comprobando',
    'svc.print.code.not_in_range': 'la impresora Bluetooth está apagada o fuera de alcance',
    'svc.print.lastSeen': 'Respondió por última vez a las {time}.',
    'svc.print.neverSeen': 'No ha respondido desde que se encendió el sistema.',
    'svc.print.ticketLines': 'Líneas del ticket que no se imprimió',
    'svc.print.again': 'Imprimir de nuevo en {printer}',
    'svc.print.elsewhere': 'Imprimir en {printer}',
    'svc.print.done': 'Ticket impreso en {printer}.',
    'svc.print.fixFirst': 'Revisa la impresora (papel, tapa, cable) y vuelve a imprimir, o imprime en otra.',
  },
  en: {
    'svc.print.code.timeout': 'the printer did not answer in time',
    'svc.print.code.unreachable': 'could not connect to the printer',
    'svc.print.code.invalid_address': "the printer's address is not valid",
    'svc.print.code.no_answer': 'it took the ticket but did not confirm printing it (out of paper, cover open or jammed?)',
    'svc.print.code.paper_out': 'it is out of paper',
    'svc.print.code.cover_open': 'its cover is open',
    'svc.print.code.printer_fault': 'it reports a fault (paper jam or cutter)',
    'svc.print.code.printer_down': 'it has not been answering for a while; it is being checked',
    'svc.print.code.not_in_range': 'the Bluetooth printer is off or out of range',
    'svc.print.lastSeen': 'Last answered at {time}.',
    'svc.print.neverSeen': 'It has not answered since the system started.',
    'svc.print.ticketLines': 'Lines of the ticket that did not print',
    'svc.print.again': 'Print again on {printer}',
    'svc.print.elsewhere': 'Print on {printer}',
    'svc.print.done': 'Ticket printed on {printer}.',
    'svc.print.fixFirst': 'Check the printer (paper, cover, cable) and print again, or print on another one.',
  },
});

interface PrinterRow { id: string; name: string; isReceipt: boolean; stationIds: string[] }

/** The failure in the staff's words: the hub's English only when the code is new to this screen. */
export function printFailureText(p: PrintFailure): string {
  const key = `svc.print.code.${p.code}`;
  const reason = t(key);
  return t('svc.print.failed', { printer: p.printerName, message: reason === key ? p.message : reason });
}

const reprint = (orderId: string, printerId: string, itemIds: string[]) =>
  api.post<null>(`/orders/${encodeURIComponent(orderId)}/reprint`, { printerId, itemIds });

let printers: Promise<PrinterRow[]> | null = null;
const kitchenPrinters = () => (printers ??= api.get<PrinterRow[]>('/printers').catch((e) => { printers = null; throw e; }));

function Failure({ p, others, onDone, onFailed }: {
  p: PrintFailure; others: PrinterRow[]; onDone: (text: string) => void; onFailed: (next: PrintFailure) => void;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const o = desk.order.value;
  const items = (p.itemIds ?? []).map((id) => o?.items.find((i) => i.id === id)).filter((i) => i != null);
  const again = async (printerId: string, name: string) => {
    if (!o || !p.itemIds) return;
    setBusy(true);
    setError(null);
    try {
      await reprint(o.id, printerId, p.itemIds);
      onDone(t('svc.print.done', { printer: name }));
    } catch (e) {
      const err = toAppError(e);
      const next = (err.details.printErrors as PrintFailure[] | undefined)?.[0];
      if (err.code === 'printer_error' && next) {
        // the same ticket, now failed where it was last tried
        onFailed({ ...next, itemIds: p.itemIds });
      } else setError(failure(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="sv-error" role="alert">
      <p>{printFailureText(p)}</p>
      {p.code === 'printer_down' && <p>{p.lastReachableAt ? t('svc.print.lastSeen', { time: time(p.lastReachableAt) }) : t('svc.print.neverSeen')}</p>}
      {items.length > 0 && (
        <ul aria-label={t('svc.print.ticketLines')}>
          {items.map((i) => <li key={i!.id}>{i!.quantity} × <Name text={i!.name} /></li>)}
        </ul>
      )}
      {items.length > 0 && (
        <>
          <p>{t('svc.print.fixFirst')}</p>
          <div class="sv-reprint">
            <Button disabled={busy} onClick={() => again(p.printerId, p.printerName)}>{t('svc.print.again', { printer: p.printerName })}</Button>
            {others.filter((x) => x.id !== p.printerId).map((x) => (
              <Button key={x.id} disabled={busy} onClick={() => again(x.id, x.name)}>{t('svc.print.elsewhere', { printer: x.name })}</Button>
            ))}
          </div>
        </>
      )}
      {items.length === 0 && <p>{t('svc.print.whatToDo')}</p>}
      {error && <p>{error}</p>}
    </div>
  );
}

// The failed tickets of each order this screen sent, until they print: the
// order screen may be left (a dine-in send that printed goes back to the
// floor) and opened again.
const pending = signal<Record<string, PrintFailure[]>>({});
const setPending = (orderId: string, f: (list: PrintFailure[]) => PrintFailure[]) => {
  const next = { ...pending.peek() };
  const list = f(next[orderId] ?? []);
  if (list.length) next[orderId] = list;
  else delete next[orderId];
  pending.value = next;
};

/**
 * The print failures of this order's sends, each with its ticket and the ways to print it again.
 * A failure stays until its ticket printed, also when the order is sent again meanwhile.
 */
export function PrintFailures() {
  const [others, setOthers] = useState<PrinterRow[]>([]);
  const [done, setDone] = useState<string | null>(null);
  const orderId = desk.order.value?.id;
  const incoming = desk.printErrors.value;
  useEffect(() => {
    if (orderId && incoming.length) setPending(orderId, (k) => [...k.filter((x) => !incoming.includes(x)), ...incoming]);
  }, [incoming, orderId]);
  // a failure of a send whose order is not known here (none yet) is still shown
  const kept = orderId ? pending.value[orderId] ?? [] : incoming;
  const tickets = kept.some((p) => p.itemIds?.length);
  useEffect(() => {
    if (!tickets) return;
    let live = true;
    // kitchen printers: those that serve a work area, and the receipt printer that takes the rest
    kitchenPrinters().then((all) => live && setOthers(all.filter((x) => x.stationIds.length > 0 || x.isReceipt)), () => undefined);
    return () => { live = false; };
  }, [tickets]);
  if (kept.length === 0) return done ? <p class="sv-ok" role="status">{done}</p> : null;
  return (
    <>
      {kept.map((p, i) => (
        <Failure key={`${p.printerId}-${i}`} p={p} others={others}
          onDone={(text) => { setDone(text); if (orderId) setPending(orderId, (k) => k.filter((x) => x !== p)); }}
          onFailed={(next) => orderId && setPending(orderId, (k) => k.map((x) => (x === p ? next : x)))} />
      ))}
      {done && <p class="sv-ok" role="status">{done}</p>}
    </>
  );
}
