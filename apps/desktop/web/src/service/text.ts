// The service screens' texts in both languages, and the small helpers that
// turn codes, ages and quantities into words.
import { useEffect, useState } from 'preact/hooks';
import { ApiFailure, errorText, fieldText, locale, registerMessages, t } from './frame';

const en = {
  'drafts.title': 'Orders not sent', 'drafts.body': 'These orders have lines the kitchen has not had. They are kept, also if the window closes, until they are sent or discarded.',
  'drafts.lines': '{n} {n|line|lines} not sent', 'drafts.discard': 'Discard', 'drafts.keep': 'Keep them for later',

  'pay.unsent': '{n} {n|line has|lines have} not gone to the kitchen yet, and paying sends {n|it|them}. Send {n|it|them} now, or take {n|it|them} off before the money is taken.',
  'pay.dropUnsent': 'Take {n|it|them} off', 'pay.noReceiptPrinter': 'No receipt printer is set up, so no receipt was printed.',
  'pay.setUpPrinter': 'Set up a printer', 'pay.askForPrinter': 'The owner can set one up in the back office.',
  'shift.openFirst': 'Payments go into an open shift. Count the cash in the drawer, open the shift with it, and {amount} ({method}) is taken right after.',
  'shift.badCash': 'The counted cash is not an amount: correct it.',
  'order.moreBelow': '{n} more {n|line|lines} below: scroll the list', 'order.tipOf': 'tip {amount}', 'order.tips': 'Tips (on top of the bill)',
  'order.noMenu': 'The menu has no dishes yet.', 'order.makeMenu': 'Make dishes in the back office', 'order.askMenu': 'Ask the owner or a manager to add dishes in the back office.',
  'floor.noFloor': 'There are no tables yet.', 'floor.makeFloor': 'Make rooms and tables in the back office', 'floor.askFloor': 'Ask the owner or a manager to add tables in the back office. Takeout orders work meanwhile.',
  'more.noFreeTable': 'No table is free.', 'more.refundWhat': '{amount} goes back to the guest.', 'more.tipKept': 'The tip ({tip}) is not refunded: tips are never refunded.',
  'report.refunded': 'Refunded ({method})', 'report.kept': '{method} after refunds',
  'req.covers': '{n} {n|guest|guests}', 'req.gone': '{name} is no longer on the menu: the request stays pending. Ask the table for something else, or dismiss it.',
  'error.online_off': 'Online orders are off: they can be turned on in the back office, under plug-ins.',

  'tab.floor': 'Floor', 'tab.orders': 'Orders', 'tab.requests': 'Requests', 'tab.online': 'Online orders', 'tab.shift': 'Shift',
  'bar.requests': 'Requests: {n}', 'bar.online': 'Online: {n}',
  'common.back': 'Back', 'common.cancel': 'Cancel', 'common.confirm': 'Confirm', 'common.loading': 'Loading…',
  'approve.title': 'Manager approval', 'approve.body': 'Your role can’t {what}. A manager can approve it with their PIN.',
  'approve.who': 'Who approves', 'approve.pin': 'Manager PIN', 'approve.ok': 'Approve', 'approve.entered': '{n} {n|digit|digits} typed',
  'perm.take_orders': 'take orders', 'perm.take_payments': 'take payments', 'perm.void_items': 'void items', 'perm.refund': 'refund',
  'perm.apply_discounts': 'give discounts', 'perm.open_drawer': 'open the cash drawer', 'perm.open_shift': 'open a shift',
  'perm.close_shift': 'close the shift or see its report', 'perm.view_reports': 'see reports', 'perm.sell_out_of_stock': 'sell what is out of stock',
  'perm.view_own_sales': 'see own sales', 'perm.manage_menu': 'change the menu', 'perm.manage_inventory': 'manage stock',
  'perm.manage_staff': 'manage staff', 'perm.manage_settings': 'change settings', 'perm.use_kitchen': 'use the kitchen screen',
  'stock.title': 'Running low', 'stock.body': 'Some ingredients are running out:', 'stock.line': 'needs {needed}, {onHand} left', 'stock.sell': 'Sell anyway',
  'floor.title': 'Floor', 'floor.areas': 'Rooms', 'floor.join': 'Join tables', 'floor.joinFirst': 'Tap the table that hosts the party, or a joined table to split it.',
  'floor.joinSecond': 'Now tap the table to push against {host}.', 'floor.joinedTo': 'joined to {host}', 'floor.taken': 'taken', 'floor.free': 'free',
  'floor.billPrinted': 'bill printed', 'floor.asking': 'guest request', 'floor.bill': 'Bill', 'floor.request': 'Request',
  'floor.seats': '{n} {n|seat|seats}', 'floor.noTables': 'No tables in this room.', 'floor.noTable': 'Without a table', 'floor.newTakeout': 'New takeout',
  'floor.noneLoose': 'No open orders without a table.', 'floor.unsent': 'not sent', 'floor.for': 'for {time}',
  'type.dine_in': 'Dine in', 'type.takeout': 'Takeout', 'type.delivery': 'Delivery',
  'status.open': 'open', 'status.paid': 'paid', 'status.voided': 'voided', 'status.merged': 'merged',
  'orders.open': 'Open orders', 'orders.paid': 'Paid', 'orders.noneOpen': 'No open orders.', 'orders.nonePaid': 'No paid orders yet.',
  'kitchen.new': 'Sent', 'kitchen.preparing': 'Preparing', 'kitchen.ready': 'Ready', 'kitchen.paid': 'Paid',
  'menu.categories': 'Categories', 'menu.from': 'from {price}', 'menu.soldOut': 'Sold out', 'menu.markSoldOut': 'Sold out…',
  'menu.markingHint': 'Tap a dish to mark it sold out or available again. Tap “Sold out…” again when done.',
  'menu.markOut': 'Mark {name} sold out', 'menu.markBack': 'Mark {name} available',
  'line.size': 'Size', 'line.pickExactly': 'pick {n}', 'line.pickAtLeast': 'pick at least {n}', 'line.pickUpTo': 'up to {n}', 'line.optional': 'optional',
  'line.free': '{n} free', 'line.extra': 'Extra {name}', 'line.extraShort': 'Extra', 'line.without': 'No {name}', 'line.pickMore': 'Pick {n} more',
  'line.ingredients': 'Ingredients', 'line.notes': 'Note for the kitchen', 'line.quantity': 'Quantity', 'line.fewer': 'One less {name}', 'line.more': 'One more {name}',
  'line.remove': 'Remove line', 'line.add': 'Add to order', 'line.update': 'Update line', 'line.sent': 'sent', 'line.paid': 'Paid',
  'order.table': 'Table {table}', 'order.covers': '{n} {n|guest|guests}', 'order.guests': 'Guests', 'order.howMany': 'How many guests?', 'order.cart': 'Order',
  'order.backToFloor': 'Back to the floor', 'order.lines': 'Lines', 'order.empty': 'Tap dishes on the left to add them.', 'order.totals': 'Totals',
  'order.included': 'included', 'order.total': 'Total', 'order.discount': 'Discount', 'order.paid': 'Paid', 'order.refunded': 'Refunded',
  'order.balance': 'Still due', 'order.unsaved': 'New lines, not sent yet', 'order.send': 'Send to kitchen', 'order.pay': 'Pay', 'order.save': 'Save',
  'order.bill': 'Print bill', 'order.more': 'More', 'order.copy': 'Print a copy', 'order.saved': 'Order #{number} saved.',
  'order.sent': 'Order #{number} sent to the kitchen.', 'order.billPrinted': 'The bill is printing.', 'order.copyPrinted': 'A copy is printing.',
  'print.failed': '{printer} did not print: {message}.', 'print.whatToDo': 'The lines are sent and show on the kitchen screen. Check that the printer is on, has paper and is connected, and tell the kitchen.',
  'pay.title': 'Payment', 'pay.balance': 'Due', 'pay.backToOrder': 'Back to the order', 'pay.method': 'How they pay', 'method.cash': 'Cash', 'method.card': 'Card',
  'pay.split': 'What they pay', 'pay.split.all': 'Everything', 'pay.split.amount': 'Split by amount', 'pay.split.lines': 'Chosen lines',
  'pay.shares': 'Equal shares', 'pay.waysOf': '{n} ways', 'pay.chooseLines': 'Lines to pay', 'pay.amount': 'Amount', 'pay.tip': 'Tip', 'pay.noTip': 'No tip',
  'pay.tendered': 'Handed over', 'pay.exact': 'Exact', 'pay.take': 'Take {amount} {method}', 'pay.takeLines': 'Take the chosen lines ({method})',
  'pay.took': 'Took {amount} ({method}).', 'pay.change': 'Change:', 'pay.paid': 'Order #{number} is paid', 'pay.receiptPrinted': 'The receipt is printing.', 'pay.done': 'Done',
  'more.title': 'Order options', 'more.customer': 'Customer name', 'more.notes': 'Note', 'more.actions': 'What to do',
  'more.none': '', 'more.discount': 'Discount', 'more.void': 'Void a line', 'more.voidOrder': 'Void the order', 'more.move': 'Move to a table',
  'more.merge': 'Merge another order', 'more.refund': 'Refund', 'more.reason': 'Reason', 'more.suggestions': 'Suggested reasons',
  'more.line': 'Line', 'more.discountWhat': 'On the whole order or on one line:', 'more.wholeOrder': 'Whole order', 'more.kind': 'Kind of discount',
  'more.amount': 'Amount', 'more.percent': 'Percent', 'more.applyDiscount': 'Apply discount', 'more.discounted': 'Discount applied.',
  'more.nothingToVoid': 'No line has been sent. Lines not sent yet are removed with “−” in the order.', 'more.refundFirst': 'This order has payments: refund them first.',
  'more.wasMade': 'Was it made?', 'more.made': 'Made (waste)', 'more.notMade': 'Not made (back to stock)', 'more.voidLine': 'Void line', 'more.voidOrderNow': 'Void order #{number}',
  'more.lineVoided': 'Line voided.', 'more.orderVoided': 'Order #{number} voided.', 'more.moveTo': 'Move the order to:', 'more.moved': 'Moved to {table}.',
  'more.mergeWhich': 'Bring the lines of this order in:', 'more.merged': 'Orders merged.', 'more.noOthers': 'No other open order.',
  'more.noPayments': 'No payment to refund.', 'more.payment': 'Payment', 'more.howMuch': 'How much', 'more.allOfIt': 'All of it', 'more.part': 'Part of it',
  'more.refundNow': 'Refund', 'more.handBack': 'Hand back {amount} in cash.', 'more.refundedCard': '{amount} refunded to the card.',
  'pad.del': 'Delete',
  'shift.none': 'No shift is open', 'shift.open': 'Open shift', 'shift.float': 'Opening float', 'shift.opened': 'Shift opened.', 'shift.openAndPay': 'Open the shift and take the payment',
  'shift.askManager': 'Ask a manager to open the shift.', 'shift.current': 'Current shift', 'shift.title': 'Shift {n}', 'shift.since': 'Open since {time} by {name}',
  'shift.movements': 'Cash in and out', 'shift.kind.in': 'In', 'shift.kind.out': 'Out', 'shift.cashIn': 'Cash in', 'shift.cashOut': 'Cash out', 'shift.noSale': 'No sale',
  'shift.drawerOpened': 'The drawer is opening.', 'shift.x': 'X report', 'shift.z': 'Z report', 'shift.close': 'Close shift', 'shift.print': 'Print X report',
  'shift.printZ': 'Print Z report', 'shift.printed': 'The report is printing.', 'shift.cashInDone': '{amount} put in the drawer.', 'shift.cashOutDone': '{amount} taken out of the drawer.',
  'shift.count': 'Count the drawer', 'shift.countHint': 'Count the cash in the drawer and type the total.', 'shift.blindHint': 'Count the cash in the drawer and type the total. You see what was expected once the shift is closed.',
  'shift.counted': 'Counted cash', 'shift.ingredients': 'Quick count of ingredients (optional)', 'shift.onHand': '{qty} on hand', 'shift.countOf': '{name} counted ({unit})', 'shift.badCount': 'The marked counts are not numbers: correct them or clear them.',
  'shift.closeNow': 'Close the shift',
  'report.orders': 'Orders', 'report.gross': 'Gross sales', 'report.discounts': 'Discounts', 'report.net': 'Net sales', 'report.tax': 'Taxes', 'report.total': 'Charged on paid orders (refunds not taken off)',
  'report.tips': 'Tips (on top of sales)', 'report.voids': 'Voided lines', 'report.cashSales': 'Cash sales', 'report.cashInOut': 'Cash in / out', 'report.cashRefunds': 'Cash refunds',
  'report.expected': 'Expected in drawer', 'report.overShort': 'Over / short',
  'req.title': 'Guest requests', 'req.kind.call': 'Call waiter', 'req.kind.bill': 'Bill', 'req.kind.order': 'Order from the table',
  'req.accept': 'Accept', 'req.dismiss': 'Dismiss', 'req.acceptFor': 'Accept the request of {table}', 'req.dismissFor': 'Dismiss the request of {table}',
  'req.accepted': 'Request of {table} accepted.', 'req.dismissed': 'Request dismissed.', 'req.none': 'No pending requests.', 'req.openOrder': 'Open order',
  'req.reviewAndSend': 'The order of {table} is waiting: check it and send it.', 'req.sendTable': 'Send {table} to kitchen', 'req.raise': 'Raise a request',
  'req.table': 'Table', 'req.raised': 'Request raised for {table}.',
  'online.title': 'Online orders', 'online.off': 'Online ordering is off.', 'online.nonePending': 'No pre-orders waiting.', 'online.lastDay': 'Last day',
  'online.order': 'Pre-order {number} of {name}', 'online.placed': 'placed {time}', 'online.pickup': 'pickup {time}', 'online.ready': 'ready {time}',
  'online.status.pending': 'waiting', 'online.status.accepted': 'accepted', 'online.status.rejected': 'rejected', 'online.status.cancelled': 'cancelled by the guest',
  'online.rejectedFor': 'Rejected: {reason}', 'online.readyIn': 'Ready in', 'online.asap': 'As planned', 'online.minutes': '{n} min',
  'online.accept': 'Accept', 'online.acceptNumber': 'Accept pre-order {number}', 'online.acceptAnyway': 'Accept at the register’s prices', 'online.reject': 'Reject',
  'online.reason': 'Reason the guest will see', 'online.rejectNow': 'Reject pre-order', 'online.accepted': 'Pre-order {number} accepted.', 'online.rejected': 'Pre-order {number} rejected.',
  'online.notSent': 'Not sent to the kitchen', 'online.tag': 'online',
  'alert.ready': 'Ready for {where}: {items}', 'alert.call': '{table} calls a waiter', 'alert.bill': '{table} asks for the bill',
  'alert.tablet_order': '{table} sent an order', 'alert.online_order': 'New online order #{number}',
  'age.now': 'now', 'age.min': '{n} min', 'age.hours': '{h} h {m} min',
  'error.insufficient_stock': 'Some ingredients are running out.', 'error.no_open_shift': 'No shift is open: open a shift before taking money.',
  'error.invalid_pin': 'Wrong PIN. Try again.', 'error.approver_lacks_permission': 'That person can’t approve this. Choose a manager or the owner.',
  'error.too_many_attempts': 'Too many wrong PINs. Wait {seconds} s and try again.', 'error.table_occupied': 'That table already has an open order: open it from the floor.',
  'error.table_joined': 'That table is joined to another: use that one.', 'error.station_closed': '{message}',
  'error.nothing_to_send': 'Everything was already sent.', 'error.order_not_open': 'This order is already closed.',
  'error.sent_item_missing': 'Lines already sent can only be voided.', 'error.below_paid': 'The order can’t go below what was already paid.',
  'error.overpayment': 'That is more than what is owed.', 'error.item_already_paid': 'That line was already paid.',
  'error.online_order_price_changed': 'The menu changed since the guest ordered: the register’s total differs. Accept anyway, or reject.',
  'error.online_order_answered': 'Someone already answered this pre-order.', 'error.request_handled': 'Someone already handled this request.',
  'error.no_receipt_printer': 'No receipt printer is set up.', 'error.printer_error': 'The printer did not answer: check that it is on and has paper.',
  'field.tenderedCents.too_low': 'The cash handed over is less than what is due.', 'field.tenderedCents.card_mismatch': 'A card pays exactly what is due.',
  'field.amountCents.out_of_range': 'Type an amount above zero.', 'field.wasMade.required': 'Say whether it was made.',
  'field.reason.required': 'Give a reason.', 'field.countedCashCents.out_of_range': 'The counted cash is out of range.',
  'sugg.discount': 'Regular guest|Staff meal|Complaint|Promotion|Birthday',
  'sugg.void': 'Wrong dish|Guest changed their mind|Took too long|Complaint',
  'sugg.refund': 'Complaint|Charged twice|Wrong amount|Dish not served',
  'sugg.reject': 'We are closed|Too busy right now|A dish is not available',
};

const es: typeof en = {
  'drafts.title': 'Pedidos sin enviar', 'drafts.body': 'Estos pedidos tienen líneas que cocina no ha recibido. Se guardan, aunque se cierre la ventana, hasta que se envíen o se descarten.',
  'drafts.lines': '{n} {n|línea sin enviar|líneas sin enviar}', 'drafts.discard': 'Descartar', 'drafts.keep': 'Guardarlos para luego',

  'pay.unsent': '{n} {n|línea no ha ido|líneas no han ido} aún a cocina, y al cobrar {n|se envía|se envían}. {n|Envíala|Envíalas} ahora o {n|quítala|quítalas} antes de cobrar.',
  'pay.dropUnsent': '{n|Quitarla|Quitarlas}', 'pay.noReceiptPrinter': 'No hay impresora de tickets configurada: no se ha impreso ningún ticket.',
  'pay.setUpPrinter': 'Configurar una impresora', 'pay.askForPrinter': 'El dueño puede configurarla en Gestión.',
  'shift.openFirst': 'Los cobros van a un turno abierto. Cuenta el efectivo del cajón, abre el turno con él y se cobra {amount} ({method}) a continuación.',
  'shift.badCash': 'El efectivo contado no es un importe: corrígelo.',
  'order.moreBelow': '{n} {n|línea más|líneas más} abajo: desplaza la lista', 'order.tipOf': 'propina {amount}', 'order.tips': 'Propinas (aparte de la cuenta)',
  'order.noMenu': 'La carta aún no tiene platos.', 'order.makeMenu': 'Crear platos en Gestión', 'order.askMenu': 'Pide al dueño o a un encargado que añada platos en Gestión.',
  'floor.noFloor': 'Aún no hay mesas.', 'floor.makeFloor': 'Crear zonas y mesas en Gestión', 'floor.askFloor': 'Pide al dueño o a un encargado que añada mesas en Gestión. Mientras tanto, se pueden tomar pedidos para llevar.',
  'more.noFreeTable': 'No hay ninguna mesa libre.', 'more.refundWhat': 'Se devuelven {amount} al cliente.', 'more.tipKept': 'La propina ({tip}) no se devuelve: las propinas nunca se devuelven.',
  'report.refunded': 'Devuelto ({method})', 'report.kept': '{method} tras devoluciones',
  'req.covers': '{n} {n|comensal|comensales}', 'req.gone': '{name} ya no está en la carta: la solicitud sigue pendiente. Pide a la mesa otra cosa o descártala.',
  'error.online_off': 'Los pedidos en línea están desactivados: se activan en Gestión, en complementos.',

  'tab.floor': 'Sala', 'tab.orders': 'Pedidos', 'tab.requests': 'Solicitudes', 'tab.online': 'Pedidos en línea', 'tab.shift': 'Turno',
  'bar.requests': 'Solicitudes: {n}', 'bar.online': 'En línea: {n}',
  'common.back': 'Volver', 'common.cancel': 'Cancelar', 'common.confirm': 'Confirmar', 'common.loading': 'Cargando…',
  'approve.title': 'Autorización de un encargado', 'approve.body': 'Tu rol no permite {what}. Un encargado puede autorizarlo con su PIN.',
  'approve.who': 'Quién autoriza', 'approve.pin': 'PIN del encargado', 'approve.ok': 'Autorizar', 'approve.entered': '{n} {n|cifra escrita|cifras escritas}',
  'perm.take_orders': 'tomar pedidos', 'perm.take_payments': 'cobrar', 'perm.void_items': 'anular líneas', 'perm.refund': 'devolver dinero',
  'perm.apply_discounts': 'hacer descuentos', 'perm.open_drawer': 'abrir el cajón', 'perm.open_shift': 'abrir un turno',
  'perm.close_shift': 'cerrar el turno o ver su informe', 'perm.view_reports': 'ver informes', 'perm.sell_out_of_stock': 'vender sin existencias',
  'perm.view_own_sales': 'ver sus ventas', 'perm.manage_menu': 'cambiar la carta', 'perm.manage_inventory': 'gestionar existencias',
  'perm.manage_staff': 'gestionar el personal', 'perm.manage_settings': 'cambiar los ajustes', 'perm.use_kitchen': 'usar la pantalla de cocina',
  'stock.title': 'Quedan pocas existencias', 'stock.body': 'Se están acabando algunos ingredientes:', 'stock.line': 'hacen falta {needed}, quedan {onHand}', 'stock.sell': 'Vender igualmente',
  'floor.title': 'Sala', 'floor.areas': 'Zonas', 'floor.join': 'Juntar mesas', 'floor.joinFirst': 'Toca la mesa que acoge al grupo, o una mesa juntada para separarla.',
  'floor.joinSecond': 'Ahora toca la mesa que se junta a {host}.', 'floor.joinedTo': 'junto a {host}', 'floor.taken': 'ocupada', 'floor.free': 'libre',
  'floor.billPrinted': 'cuenta impresa', 'floor.asking': 'solicitud de la mesa', 'floor.bill': 'Cuenta', 'floor.request': 'Solicitud',
  'floor.seats': '{n} {n|plaza|plazas}', 'floor.noTables': 'No hay mesas en esta zona.', 'floor.noTable': 'Sin mesa', 'floor.newTakeout': 'Nuevo para llevar',
  'floor.noneLoose': 'No hay pedidos abiertos sin mesa.', 'floor.unsent': 'sin enviar', 'floor.for': 'para las {time}',
  'type.dine_in': 'En sala', 'type.takeout': 'Para llevar', 'type.delivery': 'A domicilio',
  'status.open': 'abierto', 'status.paid': 'pagado', 'status.voided': 'anulado', 'status.merged': 'unido',
  'orders.open': 'Pedidos abiertos', 'orders.paid': 'Pagados', 'orders.noneOpen': 'No hay pedidos abiertos.', 'orders.nonePaid': 'Aún no hay pedidos pagados.',
  'kitchen.new': 'Enviado', 'kitchen.preparing': 'En preparación', 'kitchen.ready': 'Listo', 'kitchen.paid': 'Pagado',
  'menu.categories': 'Categorías', 'menu.from': 'desde {price}', 'menu.soldOut': 'Agotado', 'menu.markSoldOut': 'Agotados…',
  'menu.markingHint': 'Toca un plato para marcarlo agotado o disponible otra vez. Toca “Agotados…” de nuevo al terminar.',
  'menu.markOut': 'Marcar como agotado: {name}', 'menu.markBack': 'Marcar {name} disponible',
  'line.size': 'Tamaño', 'line.pickExactly': 'elige {n}', 'line.pickAtLeast': 'elige al menos {n}', 'line.pickUpTo': 'hasta {n}', 'line.optional': 'opcional',
  'line.free': '{n} gratis', 'line.extra': 'Extra de {name}', 'line.extraShort': 'Extra', 'line.without': 'Sin {name}', 'line.pickMore': 'Elige {n} más',
  'line.ingredients': 'Ingredientes', 'line.notes': 'Nota para cocina', 'line.quantity': 'Cantidad', 'line.fewer': 'Uno menos de {name}', 'line.more': 'Uno más de {name}',
  'line.remove': 'Quitar línea', 'line.add': 'Añadir al pedido', 'line.update': 'Cambiar línea', 'line.sent': 'enviada', 'line.paid': 'Pagada',
  'order.table': 'Mesa {table}', 'order.covers': '{n} {n|comensal|comensales}', 'order.guests': 'Comensales', 'order.howMany': '¿Cuántos comensales?', 'order.cart': 'Pedido',
  'order.backToFloor': 'Volver a la sala', 'order.lines': 'Líneas', 'order.empty': 'Toca los platos de la izquierda para añadirlos.', 'order.totals': 'Totales',
  'order.included': 'incluido', 'order.total': 'Total', 'order.discount': 'Descuento', 'order.paid': 'Pagado', 'order.refunded': 'Devuelto',
  'order.balance': 'Falta por pagar', 'order.unsaved': 'Líneas nuevas, sin enviar', 'order.send': 'Enviar a cocina', 'order.pay': 'Cobrar', 'order.save': 'Guardar',
  'order.bill': 'Imprimir cuenta', 'order.more': 'Más', 'order.copy': 'Imprimir copia', 'order.saved': 'Pedido #{number} guardado.',
  'order.sent': 'Pedido #{number} enviado a cocina.', 'order.billPrinted': 'Se está imprimiendo la cuenta.', 'order.copyPrinted': 'Se está imprimiendo una copia.',
  'print.failed': '{printer} no imprimió: {message}.', 'print.whatToDo': 'Las líneas están enviadas y se ven en la pantalla de cocina. Comprueba que la impresora está encendida, con papel y conectada, y avisa a cocina.',
  'pay.title': 'Cobro', 'pay.balance': 'Por cobrar', 'pay.backToOrder': 'Volver al pedido', 'pay.method': 'Forma de pago', 'method.cash': 'Efectivo', 'method.card': 'Tarjeta',
  'pay.split': 'Qué pagan', 'pay.split.all': 'Todo', 'pay.split.amount': 'Dividir por importe', 'pay.split.lines': 'Líneas elegidas',
  'pay.shares': 'Partes iguales', 'pay.waysOf': 'Entre {n}', 'pay.chooseLines': 'Líneas a pagar', 'pay.amount': 'Importe', 'pay.tip': 'Propina', 'pay.noTip': 'Sin propina',
  'pay.tendered': 'Entregado', 'pay.exact': 'Justo', 'pay.take': 'Cobrar {amount} {method}', 'pay.takeLines': 'Cobrar las líneas elegidas ({method})',
  'pay.took': 'Cobrado {amount} ({method}).', 'pay.change': 'Cambio:', 'pay.paid': 'El pedido #{number} está pagado', 'pay.receiptPrinted': 'Se está imprimiendo el ticket.', 'pay.done': 'Hecho',
  'more.title': 'Opciones del pedido', 'more.customer': 'Nombre del cliente', 'more.notes': 'Nota', 'more.actions': 'Qué hacer',
  'more.none': '', 'more.discount': 'Descuento', 'more.void': 'Anular una línea', 'more.voidOrder': 'Anular el pedido', 'more.move': 'Cambiar de mesa',
  'more.merge': 'Unir otro pedido', 'more.refund': 'Devolución', 'more.reason': 'Motivo', 'more.suggestions': 'Motivos sugeridos',
  'more.line': 'Línea', 'more.discountWhat': 'Sobre todo el pedido o sobre una línea:', 'more.wholeOrder': 'Todo el pedido', 'more.kind': 'Tipo de descuento',
  'more.amount': 'Importe', 'more.percent': 'Porcentaje', 'more.applyDiscount': 'Aplicar descuento', 'more.discounted': 'Descuento aplicado.',
  'more.nothingToVoid': 'No hay líneas enviadas. Las que no se han enviado se quitan con “−” en el pedido.', 'more.refundFirst': 'Este pedido tiene pagos: devuélvelos antes.',
  'more.wasMade': '¿Se llegó a preparar?', 'more.made': 'Preparado (merma)', 'more.notMade': 'No preparado (vuelve al stock)', 'more.voidLine': 'Anular línea', 'more.voidOrderNow': 'Anular el pedido #{number}',
  'more.lineVoided': 'Línea anulada.', 'more.orderVoided': 'Pedido #{number} anulado.', 'more.moveTo': 'Pasar el pedido a:', 'more.moved': 'Pasado a {table}.',
  'more.mergeWhich': 'Traer las líneas de este pedido:', 'more.merged': 'Pedidos unidos.', 'more.noOthers': 'No hay otro pedido abierto.',
  'more.noPayments': 'No hay pagos que devolver.', 'more.payment': 'Pago', 'more.howMuch': 'Cuánto', 'more.allOfIt': 'Todo', 'more.part': 'Una parte',
  'more.refundNow': 'Devolver', 'more.handBack': 'Devuelve {amount} en efectivo.', 'more.refundedCard': 'Devuelto a la tarjeta: {amount}.',
  'pad.del': 'Borrar',
  'shift.none': 'No hay ningún turno abierto', 'shift.open': 'Abrir turno', 'shift.float': 'Fondo de caja', 'shift.opened': 'Turno abierto.', 'shift.openAndPay': 'Abrir el turno y cobrar',
  'shift.askManager': 'Pide a un encargado que abra el turno.', 'shift.current': 'Turno actual', 'shift.title': 'Turno {n}', 'shift.since': 'Abierto desde las {time} por {name}',
  'shift.movements': 'Entradas y salidas de caja', 'shift.kind.in': 'Entrada', 'shift.kind.out': 'Salida', 'shift.cashIn': 'Entrada de caja', 'shift.cashOut': 'Salida de caja', 'shift.noSale': 'Sin venta',
  'shift.drawerOpened': 'Se está abriendo el cajón.', 'shift.x': 'Informe X', 'shift.z': 'Informe Z', 'shift.close': 'Cerrar turno', 'shift.print': 'Imprimir informe X',
  'shift.printZ': 'Imprimir informe Z', 'shift.printed': 'Se está imprimiendo el informe.', 'shift.cashInDone': 'Entrada en el cajón: {amount}.', 'shift.cashOutDone': 'Salida del cajón: {amount}.',
  'shift.count': 'Cuenta el cajón', 'shift.countHint': 'Cuenta el efectivo del cajón y escribe el total.', 'shift.blindHint': 'Cuenta el efectivo del cajón y escribe el total. Verás lo esperado cuando el turno esté cerrado.',
  'shift.counted': 'Efectivo contado', 'shift.ingredients': 'Recuento rápido de ingredientes (opcional)', 'shift.onHand': 'hay {qty}', 'shift.countOf': 'Recuento de {name} ({unit})', 'shift.badCount': 'Los recuentos marcados no son números: corrígelos o bórralos.',
  'shift.closeNow': 'Cerrar el turno',
  'report.orders': 'Pedidos', 'report.gross': 'Ventas brutas', 'report.discounts': 'Descuentos', 'report.net': 'Ventas netas', 'report.tax': 'Impuestos', 'report.total': 'Cobrado en pedidos pagados (sin restar devoluciones)',
  'report.tips': 'Propinas (aparte de las ventas)', 'report.voids': 'Líneas anuladas', 'report.cashSales': 'Ventas en efectivo', 'report.cashInOut': 'Entradas / salidas', 'report.cashRefunds': 'Devoluciones en efectivo',
  'report.expected': 'Esperado en el cajón', 'report.overShort': 'Sobrante / faltante',
  'req.title': 'Solicitudes de las mesas', 'req.kind.call': 'Llamar al camarero', 'req.kind.bill': 'Cuenta', 'req.kind.order': 'Pedido desde la mesa',
  'req.accept': 'Aceptar', 'req.dismiss': 'Descartar', 'req.acceptFor': 'Aceptar la solicitud de {table}', 'req.dismissFor': 'Descartar la solicitud de {table}',
  'req.accepted': 'Solicitud de {table} aceptada.', 'req.dismissed': 'Solicitud descartada.', 'req.none': 'No hay solicitudes pendientes.', 'req.openOrder': 'Abrir pedido',
  'req.reviewAndSend': 'El pedido de {table} espera: revísalo y envíalo.', 'req.sendTable': 'Enviar {table} a cocina', 'req.raise': 'Crear una solicitud',
  'req.table': 'Mesa', 'req.raised': 'Solicitud creada para {table}.',
  'online.title': 'Pedidos en línea', 'online.off': 'Los pedidos en línea están desactivados.', 'online.nonePending': 'No hay pedidos esperando.', 'online.lastDay': 'Último día',
  'online.order': 'Pedido en línea {number} de {name}', 'online.placed': 'hecho a las {time}', 'online.pickup': 'recogida {time}', 'online.ready': 'listo {time}',
  'online.status.pending': 'esperando', 'online.status.accepted': 'aceptado', 'online.status.rejected': 'rechazado', 'online.status.cancelled': 'cancelado por el cliente',
  'online.rejectedFor': 'Rechazado: {reason}', 'online.readyIn': 'Listo en', 'online.asap': 'A su hora', 'online.minutes': '{n} min',
  'online.accept': 'Aceptar', 'online.acceptNumber': 'Aceptar el pedido en línea {number}', 'online.acceptAnyway': 'Aceptar con los precios de la caja', 'online.reject': 'Rechazar',
  'online.reason': 'Motivo que verá el cliente', 'online.rejectNow': 'Rechazar el pedido', 'online.accepted': 'Pedido en línea {number} aceptado.', 'online.rejected': 'Pedido en línea {number} rechazado.',
  'online.notSent': 'Sin enviar a cocina', 'online.tag': 'en línea',
  'alert.ready': 'Listo para {where}: {items}', 'alert.call': '{table} llama al camarero', 'alert.bill': '{table} pide la cuenta',
  'alert.tablet_order': '{table} ha enviado un pedido', 'alert.online_order': 'Nuevo pedido en línea #{number}',
  'age.now': 'ahora', 'age.min': '{n} min', 'age.hours': '{h} h {m} min',
  'error.insufficient_stock': 'Se están acabando algunos ingredientes.', 'error.no_open_shift': 'No hay turno abierto: abre un turno antes de cobrar.',
  'error.invalid_pin': 'PIN incorrecto. Inténtalo de nuevo.', 'error.approver_lacks_permission': 'Esa persona no puede autorizarlo. Elige a un encargado o al dueño.',
  'error.too_many_attempts': 'Demasiados PIN incorrectos. Espera {seconds} s y vuelve a intentarlo.', 'error.table_occupied': 'Esa mesa ya tiene un pedido abierto: ábrelo desde la sala.',
  'error.table_joined': 'Esa mesa está junta a otra: usa esa.', 'error.station_closed': '{message}',
  'error.nothing_to_send': 'Ya estaba todo enviado.', 'error.order_not_open': 'Este pedido ya está cerrado.',
  'error.sent_item_missing': 'Las líneas enviadas solo se pueden anular.', 'error.below_paid': 'El pedido no puede bajar de lo ya pagado.',
  'error.overpayment': 'Es más de lo que se debe.', 'error.item_already_paid': 'Esa línea ya está pagada.',
  'error.online_order_price_changed': 'La carta ha cambiado desde que el cliente pidió: el total de la caja es otro. Acéptalo igualmente o recházalo.',
  'error.online_order_answered': 'Alguien ya ha respondido a este pedido.', 'error.request_handled': 'Alguien ya ha atendido esta solicitud.',
  'error.no_receipt_printer': 'No hay impresora de tickets configurada.', 'error.printer_error': 'La impresora no responde: comprueba que está encendida y con papel.',
  'field.tenderedCents.too_low': 'El efectivo entregado es menos de lo que hay que cobrar.', 'field.tenderedCents.card_mismatch': 'Con tarjeta se cobra justo lo debido.',
  'field.amountCents.out_of_range': 'Escribe un importe mayor que cero.', 'field.wasMade.required': 'Indica si se llegó a preparar.',
  'field.reason.required': 'Indica un motivo.', 'field.countedCashCents.out_of_range': 'El efectivo contado está fuera de rango.',
  'sugg.discount': 'Cliente habitual|Comida del personal|Queja|Promoción|Cumpleaños',
  'sugg.void': 'Plato equivocado|El cliente cambió de idea|Tardó demasiado|Queja',
  'sugg.refund': 'Queja|Cobrado dos veces|Importe equivocado|Plato no servido',
  'sugg.reject': 'Estamos cerrados|Demasiado trabajo ahora|Un plato no está disponible',
};

const P = 'svc.';
const prefix = (m: Record<string, string>) => Object.fromEntries(Object.entries(m).map(([k, v]) => [P + k, v]));
registerMessages({ es: prefix(es), en: prefix(en) });

export type Key = keyof typeof en;
export const tr = (key: Key, params?: Record<string, string | number>) => t(P + key, params);

export const suggestions = (kind: 'discount' | 'void' | 'refund' | 'reject') => tr(`sugg.${kind}`).split('|');

/** An error in words: our text for its code or field, else the frame's. */
export function errText(e: unknown, _where?: string): string {
  if (e instanceof ApiFailure) {
    const fields = e.fields;
    if (e.code === 'validation_failed' && fields.length) {
      return fields.map((f) => (`field.${f.field}.${f.code}` in en ? tr(`field.${f.field}.${f.code}` as Key) : `${f.field}: ${fieldText(f.code)}`)).join(' ');
    }
    if (`error.${e.code}` in en) {
      const retry = e.details.retryAfterMs;
      return tr(`error.${e.code}` as Key, { message: e.message, seconds: typeof retry === 'number' ? Math.ceil(retry / 1000) : '' });
    }
  }
  return errorText(e);
}

export function age(ms: number): string {
  const min = Math.floor(ms / 60_000);
  if (min < 1) return tr('age.now');
  if (min < 60) return tr('age.min', { n: min });
  return tr('age.hours', { h: Math.floor(min / 60), m: min % 60 });
}

/** Thousandths of a base unit, in that unit. */
export function qty(milli: number, unit: string): string {
  const n = new Intl.NumberFormat(locale.value, { maximumFractionDigits: 3 }).format(milli / 1000);
  return `${n} ${unit}`;
}

export function useNow(ms: number): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(id);
  }, [ms]);
  return now;
}
