// The service screens' texts that several of them say (each screen registers
// its own beside it), and the error codes only these screens meet.
import { errorText, fieldText, has, registerMessages, t, toAppError } from '../app';

registerMessages({
  es: {
    'svc.drafts.lines': '{n} {n|línea sin enviar|líneas sin enviar}',
    'svc.error.online_off': 'Los pedidos en línea están desactivados: se activan en Gestión, en complementos.', 'svc.tab.floor': 'Sala',
    'svc.tab.requests': 'Solicitudes', 'svc.tab.online': 'Pedidos en línea', 'svc.tab.shift': 'Turno', 'svc.common.back': 'Volver',
    'svc.type.dine_in': 'En sala', 'svc.type.takeout': 'Para llevar', 'svc.type.delivery': 'A domicilio', 'svc.kitchen.new': 'Enviado',
    'svc.kitchen.preparing': 'En preparación', 'svc.kitchen.ready': 'Listo', 'svc.kitchen.paid': 'Pagado', 'svc.menu.soldOut': 'Agotado',
    'svc.menu.markOut': 'Marcar como agotado: {name}', 'svc.menu.markBack': 'Marcar {name} disponible', 'svc.line.extra': 'Extra de {name}',
    'svc.line.without': 'Sin {name}', 'svc.line.fewer': 'Uno menos de {name}', 'svc.line.more': 'Uno más de {name}', 'svc.line.sent': 'enviada',
    'svc.order.refunded': 'Devuelto', 'svc.order.send': 'Enviar a cocina', 'svc.order.copy': 'Imprimir copia',
    'svc.order.sent': 'Pedido #{number} enviado a cocina.',
    'svc.order.sentElsewhere': 'Pedido #{number}: otra pantalla lo envió a cocina, con lo de esta.',
    'svc.order.waiting': 'Esperando al punto de venta principal…',
    'svc.order.held': 'Se pulsó «Enviar a cocina» y el punto de venta principal aún no ha respondido, así que aún no se sabe si cocina tiene estas líneas. Se envían en cuanto responda, sin hacerlo dos veces.',
    'svc.order.closedElsewhere': 'El pedido #{number} se cerró en otra pantalla. Las líneas que añadiste siguen aquí, en un pedido nuevo para la mesa: envíalas o quítalas.',
    'svc.order.unansweredPress': 'El punto de venta principal no respondió, así que aún no se sabe si se hizo. Pulsa de nuevo para preguntarlo: si ya se hizo, no se hace dos veces.',
    'svc.changed.intro': 'Otra pantalla cambió el pedido mientras tanto:', 'svc.changed.paid': 'el pedido #{number} ya está pagado.',
    'svc.changed.closed': 'el pedido #{number} ya está cerrado.', 'svc.changed.payment': 'se cobraron {amount}.',
    'svc.changed.added': 'se añadió {lines}.', 'svc.changed.voided': 'se quitó {lines}.', 'svc.changed.balance': 'Por cobrar era {was} y ahora es {now}.',
    'svc.changed.nothingDone': 'No se ha hecho nada de lo tuyo: revisa el pedido como está ahora y vuelve a pulsar si sigue haciendo falta.',
    'svc.order.unanswered': 'El punto de venta principal no respondió, así que aún no se sabe si se hizo. Se vuelve a preguntar en cuanto responda; también puedes pulsar de nuevo.',
    'svc.method.cash': 'Efectivo', 'svc.method.card': 'Tarjeta', 'svc.more.notes': 'Nota', 'svc.more.reason': 'Motivo',
    'svc.more.amount': 'Importe', 'svc.pad.del': 'Borrar', 'svc.shift.none': 'No hay ningún turno abierto', 'svc.shift.open': 'Abrir turno',
    'svc.shift.float': 'Fondo de caja', 'svc.shift.askManager': 'Pide a un encargado que abra el turno.', 'svc.shift.z': 'Informe Z',
    'svc.shift.cashInDone': 'Entrada en el cajón: {amount}.', 'svc.shift.cashOutDone': 'Salida del cajón: {amount}.',
    'svc.req.openOrder': 'Abrir pedido', 'svc.age.now': 'ahora', 'svc.age.min': '{n} min', 'svc.age.hours': '{h} h {m} min',
    'svc.field.tenderedCents.too_low': 'El efectivo entregado es menos de lo que hay que cobrar.',
    'svc.field.tenderedCents.card_mismatch': 'Con tarjeta se cobra justo lo debido.',
    'svc.field.amountCents.out_of_range': 'Escribe un importe mayor que cero.', 'svc.field.wasMade.required': 'Indica si se llegó a preparar.',
    'svc.field.reason.required': 'Indica un motivo.', 'svc.field.countedCashCents.out_of_range': 'El efectivo contado está fuera de rango.',
    'svc.sugg.discount': 'Cliente habitual|Comida del personal|Queja|Promoción|Cumpleaños',
    'svc.sugg.void': 'Plato equivocado|El cliente cambió de idea|Tardó demasiado|Queja',
    'svc.sugg.refund': 'Queja|Cobrado dos veces|Importe equivocado|Plato no servido',
    'svc.sugg.reject': 'Estamos cerrados|Demasiado trabajo ahora|Un plato no está disponible',
  },
  en: {
    'svc.drafts.lines': '{n} {n|line|lines} not sent',
    'svc.error.online_off': 'Online orders are off: they can be turned on in the back office, under plug-ins.', 'svc.tab.floor': 'Floor',
    'svc.tab.requests': 'Requests', 'svc.tab.online': 'Online orders', 'svc.tab.shift': 'Shift', 'svc.common.back': 'Back',
    'svc.type.dine_in': 'Dine in', 'svc.type.takeout': 'Takeout', 'svc.type.delivery': 'Delivery', 'svc.kitchen.new': 'Sent',
    'svc.kitchen.preparing': 'Preparing', 'svc.kitchen.ready': 'Ready', 'svc.kitchen.paid': 'Paid', 'svc.menu.soldOut': 'Sold out',
    'svc.menu.markOut': 'Mark {name} sold out', 'svc.menu.markBack': 'Mark {name} available', 'svc.line.extra': 'Extra {name}',
    'svc.line.without': 'No {name}', 'svc.line.fewer': 'One less {name}', 'svc.line.more': 'One more {name}', 'svc.line.sent': 'sent',
    'svc.order.refunded': 'Refunded', 'svc.order.send': 'Send to kitchen', 'svc.order.copy': 'Print a copy',
    'svc.order.sent': 'Order #{number} sent to the kitchen.',
    'svc.order.sentElsewhere': 'Order #{number}: another screen sent it to the kitchen, with what this one added.',
    'svc.order.waiting': 'Waiting for the main POS…',
    'svc.order.held': '“Send to kitchen” was pressed and the main POS has not answered yet, so it is not known yet whether the kitchen has these lines. They go as soon as it answers, never twice.',
    'svc.order.closedElsewhere': 'Order #{number} was closed on another screen. The lines you added are still here, on a new order for the table: send them or take them off.',
    'svc.order.unansweredPress': 'The main POS did not answer, so it is not known yet whether it was done. Press again to ask: if it was done, it is not done twice.',
    'svc.changed.intro': 'Another screen changed the order meanwhile:', 'svc.changed.paid': 'order #{number} is already paid.',
    'svc.changed.closed': 'order #{number} is already closed.', 'svc.changed.payment': '{amount} was taken.',
    'svc.changed.added': '{lines} added.', 'svc.changed.voided': '{lines} taken off.', 'svc.changed.balance': 'Due was {was} and is now {now}.',
    'svc.changed.nothingDone': 'Nothing of yours was done: check the order as it stands now and press again if it is still needed.',
    'svc.order.unanswered': 'The main POS did not answer, so it is not known yet whether it was done. It is asked again as soon as it answers; you can also press again.',
    'svc.method.cash': 'Cash', 'svc.method.card': 'Card', 'svc.more.notes': 'Note', 'svc.more.reason': 'Reason', 'svc.more.amount': 'Amount',
    'svc.pad.del': 'Delete', 'svc.shift.none': 'No shift is open', 'svc.shift.open': 'Open shift', 'svc.shift.float': 'Opening float',
    'svc.shift.askManager': 'Ask a manager to open the shift.', 'svc.shift.z': 'Z report',
    'svc.shift.cashInDone': '{amount} put in the drawer.', 'svc.shift.cashOutDone': '{amount} taken out of the drawer.',
    'svc.req.openOrder': 'Open order', 'svc.age.now': 'now', 'svc.age.min': '{n} min', 'svc.age.hours': '{h} h {m} min',
    'svc.field.tenderedCents.too_low': 'The cash handed over is less than what is due.',
    'svc.field.tenderedCents.card_mismatch': 'A card pays exactly what is due.',
    'svc.field.amountCents.out_of_range': 'Type an amount above zero.', 'svc.field.wasMade.required': 'Say whether it was made.',
    'svc.field.reason.required': 'Give a reason.', 'svc.field.countedCashCents.out_of_range': 'The counted cash is out of range.',
    'svc.sugg.discount': 'Regular guest|Staff meal|Complaint|Promotion|Birthday',
    'svc.sugg.void': 'Wrong dish|Guest changed their mind|Took too long|Complaint',
    'svc.sugg.refund': 'Complaint|Charged twice|Wrong amount|Dish not served',
    'svc.sugg.reject': 'We are closed|Too busy right now|A dish is not available',
  },
});

registerMessages({
  es: {
    'error.overpayment': 'Es más de lo que se debe.',
    'error.online_order_price_changed': 'La carta ha cambiado desde que el cliente pidió: el total de la caja es otro. Acéptalo igualmente o recházalo.',
  },
  en: {
    'error.overpayment': 'That is more than what is owed.',
    'error.online_order_price_changed': 'The menu changed since the guest ordered: the register’s total differs. Accept anyway, or reject.',
  },
});

/** The reasons offered for a discount, a void, a refund or a rejected pre-order. */
export const suggestions = (kind: 'discount' | 'void' | 'refund' | 'reject') => t(`svc.sugg.${kind}`).split('|');

/** A failure in words: a refused field by what these screens call it, else the frame's text for its code. */
export function failure(e: unknown): string {
  const err = toAppError(e);
  if (err.code === 'validation_failed' && err.fields.length) {
    return err.fields.map((f) => (has(`svc.field.${f.field}.${f.code}`) ? t(`svc.field.${f.field}.${f.code}`) : `${f.field}: ${fieldText(f.code)}`)).join(' ');
  }
  return errorText(err);
}

/** How long ago, in words: "now", "12 min", "1 h 5 min". */
export function age(ms: number): string {
  const min = Math.floor(ms / 60_000);
  if (min < 1) return t('svc.age.now');
  if (min < 60) return t('svc.age.min', { n: min });
  return t('svc.age.hours', { h: Math.floor(min / 60), m: min % 60 });
}

/** A table as people call it: its own name, "Table 4" only for a bare number. */
export function tableTitle(name: string): string {
  return /^\d+$/.test(name.trim()) ? t('svc.order.table', { table: name }) : name;
}
