// How the work with the online-ordering service goes, in words: the push
// channel and the service's API each, the updates that wait to be told to it,
// and the messages the hub did not take. Shown on the plugin screen and on
// the online orders tab.
import { dateTime, registerMessages, t, time } from './i18n';

export interface RefusedMessage { at: number; orderId?: string | null; code: string; message: string }
export interface PluginHealth {
  channel: boolean; api: 'unknown' | 'ok' | 'failing'; apiSince?: number | null; apiProblem?: string | null;
  waiting: number; waitingSince?: number | null; unsentWhileUnlinked: boolean; refused: RefusedMessage[];
}

registerMessages({
  es: {
    'online.channelUp': 'Los pedidos llegan: el canal con el servicio está abierto.',
    'online.channelDown': 'El canal con el servicio está cerrado: los pedidos nuevos no llegan hasta que vuelva.',
    'online.apiOk': 'El servicio responde.',
    'online.apiFailing': 'El servicio no responde como debe desde las {time}: {problem}.',
    'online.apiUnknown': 'Aún no se ha hablado con el servicio.',
    'online.waiting': '{n} {n|aviso espera|avisos esperan} a llegar al servicio desde las {time}; se siguen intentando.',
    'online.waitingSome': 'Los avisos al servicio esperan desde las {time}; se siguen intentando.',
    'online.unsent': 'Mientras no estaba conectado, los avisos de los pedidos de ese tiempo no se enviaron al servicio.',
    'online.refused': 'Mensajes del servicio que no se aceptaron',
    'online.refusedOrder': 'Pedido {id}', 'online.refusedNoId': 'Sin número de pedido',
    'online.code.unreadable': 'No se pudo leer.', 'online.code.too_many_lines': 'Demasiadas líneas.',
    'online.code.quantity_out_of_range': 'Una cantidad fuera de lo permitido.', 'online.code.text_too_long': 'Un texto demasiado largo.',
    'online.code.control_character': 'Un texto con caracteres de control.', 'online.code.total_out_of_range': 'Un total fuera de lo permitido.',
    'online.code.cancelled_before': 'El cliente ya lo había cancelado.',
    'online.lateCancel': 'El cliente canceló el pedido en línea {id} después de aceptarlo ({time}). El pedido de la caja sigue igual: decide qué hacer con él.',
    'online.refusedHelp': 'Siguen en el servicio: avisa al cliente o al soporte del servicio si hace falta.',
  },
  en: {
    'online.channelUp': 'Orders come in: the channel with the service is open.',
    'online.channelDown': 'The channel with the service is closed: new orders do not come in until it is back.',
    'online.apiOk': 'The service answers.',
    'online.apiFailing': 'The service has not answered as it should since {time}: {problem}.',
    'online.apiUnknown': 'Not talked to the service yet.',
    'online.waiting': '{n} {n|update waits|updates wait} to reach the service since {time}; still trying.',
    'online.waitingSome': 'Updates to the service wait since {time}; still trying.',
    'online.unsent': 'While it was not connected, the updates of that time’s orders were not sent to the service.',
    'online.refused': 'Messages from the service that were not taken',
    'online.refusedOrder': 'Order {id}', 'online.refusedNoId': 'No order number',
    'online.code.unreadable': 'It could not be read.', 'online.code.too_many_lines': 'Too many lines.',
    'online.code.quantity_out_of_range': 'A quantity beyond what is allowed.', 'online.code.text_too_long': 'A text that is too long.',
    'online.code.control_character': 'A text with control characters.', 'online.code.total_out_of_range': 'A total beyond what is allowed.',
    'online.code.cancelled_before': 'The guest had already cancelled it.',
    'online.lateCancel': 'The guest cancelled online order {id} after it was accepted ({time}). The register order stays as it is: decide what to do with it.',
    'online.refusedHelp': 'They stay with the service: tell the guest or the service’s support if needed.',
  },
});

function codeText(code: string, message: string) {
  const key = `online.code.${code}`;
  const s = t(key);
  return s === key ? message : s;
}

export function OnlineHealth({ h, refused = true }: { h: PluginHealth; refused?: boolean }) {
  const api = h.api === 'failing'
    ? t('online.apiFailing', { time: h.apiSince ? time(h.apiSince) : '—', problem: h.apiProblem ?? '' })
    : h.api === 'ok' ? t('online.apiOk') : t('online.apiUnknown');
  const trouble = !h.channel || h.api === 'failing' || !!h.waitingSince;
  const late = h.refused.filter((r) => r.code === 'cancelled_after_acceptance');
  const others = h.refused.filter((r) => r.code !== 'cancelled_after_acceptance');
  return (
    <div class="stack online-health">
      <p role="status" class={trouble ? 'online-trouble' : undefined}>
        {h.channel ? t('online.channelUp') : t('online.channelDown')} {api}
      </p>
      {h.waitingSince != null && (
        <p role="alert">
          {h.waiting > 0
            ? t('online.waiting', { n: h.waiting, time: time(h.waitingSince) })
            : t('online.waitingSome', { time: time(h.waitingSince) })}
        </p>
      )}
      {h.unsentWhileUnlinked && <p>{t('online.unsent')}</p>}
      {late.map((r, i) => (
        <p key={`late-${r.at}-${i}`} role="alert" class="online-trouble">
          {t('online.lateCancel', { id: r.orderId ?? '—', time: dateTime(r.at) })}
        </p>
      ))}
      {refused && others.length > 0 && (
        <section aria-label={t('online.refused')}>
          <h3>{t('online.refused')}</h3>
          <ul class="online-refused">
            {others.map((r, i) => (
              <li key={`${r.at}-${i}`}>
                <time>{dateTime(r.at)}</time>{' · '}
                {r.orderId ? t('online.refusedOrder', { id: r.orderId }) : t('online.refusedNoId')}{' · '}
                {codeText(r.code, r.message)}
                <div class="muted">{r.message}</div>
              </li>
            ))}
          </ul>
          <p class="muted">{t('online.refusedHelp')}</p>
        </section>
      )}
    </div>
  );
}
