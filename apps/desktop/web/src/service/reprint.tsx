// A kitchen ticket that did not print stays on the order, with its lines,
// until it is printed again, here on the same printer or on another one; so
// does a bill that did not print, until one prints. The frame keeps them
// (across a reload too); the order screen shows its order's, the inbox every
// ticket's.
import { useState } from 'preact/hooks';
import {
  failuresOf, printFailureText, printTicket, registerMessages, reprinted, t, time, unprinted, unprintedOf, usePrinters, type Printer, type Unprinted,
} from '../app';
import { Button, Name } from '../ui';
import { failure, tableTitle } from './messages';

registerMessages({
  es: {
    'svc.print.lastSeen': 'Respondió por última vez a las {time}.',
    'svc.print.neverSeen': 'No ha respondido desde que se encendió el sistema.',
    'svc.print.ticketLines': 'Líneas del ticket que no se imprimió',
    'svc.print.again': 'Imprimir de nuevo en {printer}',
    'svc.print.elsewhere': 'Imprimir en {printer}',
    'svc.print.done': 'Ticket impreso en {printer}.',
    'svc.print.fixFirst': 'Revisa la impresora (papel, tapa, cable) y vuelve a imprimir, o imprime en otra.',
  },
  en: {
    'svc.print.lastSeen': 'Last answered at {time}.',
    'svc.print.neverSeen': 'It has not answered since the system started.',
    'svc.print.ticketLines': 'Lines of the ticket that did not print',
    'svc.print.again': 'Print again on {printer}',
    'svc.print.elsewhere': 'Print on {printer}',
    'svc.print.done': 'Ticket printed on {printer}.',
    'svc.print.fixFirst': 'Check the printer (paper, cover, cable) and print again, or print on another one.',
  },
});


/** Kitchen printers: those that serve a work area, and the receipt printer that takes the rest. */
const kitchen = (all: Printer[] | undefined) => (all ?? []).filter((x) => x.stationIds.length > 0 || x.isReceipt);

function Failure({ p, others, onDone, named }: { p: Unprinted; others: Printer[]; onDone: (text: string) => void; named: boolean }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const lines = p.lines ?? [];
  const again = async (printerId: string, name: string) => {
    if (!p.itemIds) return;
    setBusy(true);
    setError(null);
    try {
      await printTicket(p.orderId, printerId, p.itemIds);
      reprinted(p, null);
      onDone(t('svc.print.done', { printer: name }));
    } catch (e) {
      // the same ticket, now failed where it was last tried
      const next = failuresOf(e)?.[0];
      if (next) reprinted(p, next);
      else setError(failure(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="sv-error" role="alert">
      {/* away from its order: which order it is */}
      {named && p.number && <p><strong>{p.tableName ? <><Name text={tableTitle(p.tableName)} /> · </> : ''}#{p.number}</strong></p>}
      <p>{printFailureText(p)}</p>
      {p.code === 'printer_down' && <p>{p.lastReachableAt ? t('svc.print.lastSeen', { time: time(p.lastReachableAt) }) : t('svc.print.neverSeen')}</p>}
      {lines.length > 0 && (
        <>
          <ul aria-label={t('svc.print.ticketLines')}>
            {lines.map((i) => <li key={i.id}>{i.quantity} × <Name text={i.name} /></li>)}
          </ul>
          <p>{t('svc.print.fixFirst')}</p>
          <div class="sv-reprint">
            <Button disabled={busy} onClick={() => again(p.printerId, p.printerName)}>{t('svc.print.again', { printer: p.printerName })}</Button>
            {others.filter((x) => x.id !== p.printerId).map((x) => (
              <Button key={x.id} disabled={busy} onClick={() => again(x.id, x.name)}>{t('svc.print.elsewhere', { printer: x.name })}</Button>
            ))}
          </div>
        </>
      )}
      {lines.length === 0 && <p>{t('svc.print.whatToDo')}</p>}
      {error && <p>{error}</p>}
    </div>
  );
}

/** Tickets that did not print, each with its lines and the ways to print it again; what the last reprint did. */
function Tickets({ list, named = false }: { list: Unprinted[]; named?: boolean }) {
  const [done, setDone] = useState<string | null>(null);
  return (
    <>
      {list.length > 0 && <TicketList list={list} onDone={setDone} named={named} />}
      {done && <p class="sv-ok" role="status">{done}</p>}
    </>
  );
}

function TicketList({ list, onDone, named }: { list: Unprinted[]; onDone: (text: string) => void; named: boolean }) {
  const others = kitchen(usePrinters().data);
  return <>{list.map((p) => <Failure key={`${p.orderId}-${p.printerId}`} p={p} others={others} onDone={onDone} named={named} />)}</>;
}

/**
 * An order's prints that did not print: its kitchen tickets (a failure stays
 * until its ticket printed, also when the order is sent again meanwhile) and
 * its bill (until one prints; `open`: the bill, else a copy).
 */
export function PrintFailures({ orderId, open }: { orderId: string | null | undefined; open: boolean }) {
  const bills = unprintedOf(orderId, 'bill');
  return (
    <>
      {bills.map((p) => <p key={p.printerId} class="sv-error" role="alert">{`${printFailureText(p)} ${t(open ? 'svc.order.billAgain' : 'svc.order.copyAgain')}`}</p>)}
      <Tickets list={unprintedOf(orderId, 'ticket')} />
    </>
  );
}

/** Every kitchen ticket that did not print, of any order (the inbox's). */
export function UnprintedTickets() {
  return <Tickets named list={unprinted.value.filter((x) => x.of === 'ticket')} />;
}
