// A line two screens changed at once, each its own way: the hub keeps
// neither over the other by itself, so the person says which stays.
import { registerMessages, t } from '../app';
import { Button, Dialog, Name } from '../ui';
import type { Entry } from './cart';
import { desk } from './desk';
const { clashes, settle } = desk;

registerMessages({
  es: {
    'svc.clash.title': 'Otra pantalla cambió la misma línea',
    'svc.clash.body': 'Mientras cambiabas esta línea aquí, otra pantalla la cambió también. ¿Con cuál te quedas?',
    'svc.clash.line': '{n} {n|unidad|unidades}', 'svc.clash.gone': 'quitada', 'svc.clash.notes': 'nota: {notes}',
    'svc.clash.mine': 'La de esta pantalla: {what}', 'svc.clash.theirs': 'La de la otra pantalla: {what}',
  },
  en: {
    'svc.clash.title': 'Another screen changed the same line',
    'svc.clash.body': 'While you changed this line here, another screen changed it too. Which one stays?',
    'svc.clash.line': '{n} {n|unit|units}', 'svc.clash.gone': 'taken off', 'svc.clash.notes': 'note: {notes}',
    'svc.clash.mine': 'This screen’s: {what}', 'svc.clash.theirs': 'The other screen’s: {what}',
  },
});

function what(e: Entry | null): string {
  if (!e) return t('svc.clash.gone');
  const line = t('svc.clash.line', { n: e.quantity });
  return e.notes.trim() ? `${line}, ${t('svc.clash.notes', { notes: e.notes.trim() })}` : line;
}

export function ClashPrompt() {
  const c = clashes.value;
  if (!c || c.lines.length === 0) return null;
  const x = c.lines[0];
  return (
    <Dialog title={t('svc.clash.title')}>
      <p><strong><Name text={x.name} /></strong></p>
      <p>{t('svc.clash.body')}</p>
      <div class="row sv-wrap">
        <Button variant="primary" onClick={() => settle(x.itemId, true)}>{t('svc.clash.mine', { what: what(x.mine) })}</Button>
        <Button onClick={() => settle(x.itemId, false)}>{t('svc.clash.theirs', { what: what(x.theirs) })}</Button>
      </div>
    </Dialog>
  );
}
