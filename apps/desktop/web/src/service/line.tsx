// One line's choices: size, choice groups (the menu says how many must be
// picked), ingredients removed or extra, a note and the quantity.
import { useState } from 'preact/hooks';
import { addEntry, groupFull, missingPicks, togglePick, type Entry } from './cart';
import { money, registerMessages, t, useMenu } from '../app';
import { Button, Name, TextField } from '../ui';
import { desk } from './desk';
const { change, mode } = desk;

registerMessages({
  es: {
    'svc.line.size': 'Tamaño', 'svc.line.pickExactly': 'elige {n}', 'svc.line.pickAtLeast': 'elige al menos {n}',
    'svc.line.pickUpTo': 'hasta {n}', 'svc.line.optional': 'opcional', 'svc.line.free': '{n} gratis', 'svc.line.extraShort': 'Extra',
    'svc.line.pickMore': 'Elige {n} más', 'svc.line.ingredients': 'Ingredientes', 'svc.line.notes': 'Nota para cocina',
    'svc.line.quantity': 'Cantidad', 'svc.line.remove': 'Quitar línea', 'svc.line.add': 'Añadir al pedido', 'svc.line.update': 'Cambiar línea',
  },
  en: {
    'svc.line.size': 'Size', 'svc.line.pickExactly': 'pick {n}', 'svc.line.pickAtLeast': 'pick at least {n}', 'svc.line.pickUpTo': 'up to {n}',
    'svc.line.optional': 'optional', 'svc.line.free': '{n} free', 'svc.line.extraShort': 'Extra', 'svc.line.pickMore': 'Pick {n} more',
    'svc.line.ingredients': 'Ingredients', 'svc.line.notes': 'Note for the kitchen', 'svc.line.quantity': 'Quantity',
    'svc.line.remove': 'Remove line', 'svc.line.add': 'Add to order', 'svc.line.update': 'Update line',
  },
});

export function LineEditor({ entry, isNew }: { entry: Entry; isNew: boolean }) {
  const p = useMenu().data?.products.find((x) => x.id === entry.productId);
  const [e, setE] = useState<Entry>(entry);
  if (!p) return null;
  const missing = p.choiceGroups.reduce((n, g) => n + missingPicks(g, e.options), 0);
  const close = () => (mode.value = { kind: 'menu' });
  const done = () => {
    if (missing > 0) return;
    if (isNew) change((d) => ({ ...d, entries: addEntry(d.entries, e) }));
    else change((d) => ({ ...d, entries: d.entries.map((x) => (x.key === e.key ? e : x)) }));
    close();
  };
  const ing = (id: string, kind: 'remove' | 'extra') => {
    const has = e.ingredients.some((c) => c.ingredientId === id && c.change === kind);
    const rest = e.ingredients.filter((c) => c.ingredientId !== id);
    setE({ ...e, ingredients: has ? rest : [...rest, { ingredientId: id, change: kind }] });
  };
  return (
    <section class="sv-editor" aria-label={p.name}>
      <header class="sv-row">
        <h2 class="sv-grow"><Name text={p.name} /></h2>
        <Button onClick={close}>{t('app.cancel')}</Button>
      </header>
      {p.sizes.length > 1 && (
        <fieldset class="sv-group">
          <legend>{t('svc.line.size')}</legend>
          <div class="sv-row sv-wrap">
            {p.sizes.map((s) => (
              <Button key={s.id} class={`sv-choice ${e.sizeId === s.id ? 'sv-on' : ''}`} aria-pressed={e.sizeId === s.id} onClick={() => setE({ ...e, sizeId: s.id })}>
                {s.name} <small>{money(s.priceCents)}</small>
              </Button>
            ))}
          </div>
        </fieldset>
      )}
      {p.choiceGroups.map((g) => {
        const need = missingPicks(g, e.options);
        const rule = g.minSelect > 0
          ? (g.maxSelect === g.minSelect ? t('svc.line.pickExactly', { n: g.minSelect }) : t('svc.line.pickAtLeast', { n: g.minSelect }))
          : g.maxSelect != null ? t('svc.line.pickUpTo', { n: g.maxSelect }) : t('svc.line.optional');
        return (
          <fieldset key={g.id} class={`sv-group ${need > 0 ? 'sv-needs' : ''}`}>
            <legend>{g.name} <small>{rule}{g.freeCount > 0 ? ` · ${t('svc.line.free', { n: g.freeCount })}` : ''}</small></legend>
            <div class="sv-row sv-wrap">
              {g.options.map((o) => {
                const pick = e.options.find((x) => x.lineId === o.id);
                const on = !!pick;
                return (
                  <span key={o.id} class="sv-choice-wrap">
                    <Button class={`sv-choice ${on ? 'sv-on' : ''}`} aria-pressed={on}
                      disabled={!o.available || (!on && groupFull(g, e.options) && g.maxSelect !== 1)}
                      onClick={() => setE({ ...e, options: togglePick(g, e.options, o.id) })}>
                      {o.name}{o.priceDeltaCents ? <small> +{money(o.priceDeltaCents)}</small> : null}
                      {!o.available && <small> · {t('svc.menu.soldOut')}</small>}
                    </Button>
                    {/* its place is kept while the option is not picked: a pick never pushes the others along */}
                    {o.extraAllowed && (
                      <Button class={`sv-choice sv-small ${pick?.extra ? 'sv-on' : ''} ${on ? '' : 'sv-kept'}`} aria-pressed={!!pick?.extra}
                        aria-label={t('svc.line.extra', { name: o.name })} aria-hidden={on ? undefined : 'true'} tabIndex={on ? undefined : -1}
                        disabled={!on}
                        onClick={() => setE({ ...e, options: e.options.map((x) => (x.lineId === o.id ? { ...x, extra: !x.extra } : x)) })}>
                        {t('svc.line.extraShort')}{o.extraPriceCents ? ` +${money(o.extraPriceCents)}` : ''}
                      </Button>
                    )}
                  </span>
                );
              })}
            </div>
            {/* a group that asks for picks keeps the hint's place once they are made: nothing below moves under a finger */}
            {g.minSelect > 0 && (
              <p class="sv-hint" style={need > 0 ? undefined : { visibility: 'hidden' }} aria-hidden={need > 0 ? undefined : 'true'}>
                {need > 0 ? t('svc.line.pickMore', { n: need }) : '\u00a0'}
              </p>
            )}
          </fieldset>
        );
      })}
      {p.ingredientOptions.length > 0 && (
        <fieldset class="sv-group">
          <legend>{t('svc.line.ingredients')}</legend>
          <div class="sv-row sv-wrap">
            {p.ingredientOptions.map((i) => (
              <span key={i.ingredientId} class="sv-choice-wrap">
                {i.removable && (
                  <Button class={`sv-choice ${e.ingredients.some((c) => c.ingredientId === i.ingredientId && c.change === 'remove') ? 'sv-on' : ''}`}
                    aria-pressed={e.ingredients.some((c) => c.ingredientId === i.ingredientId && c.change === 'remove')}
                    onClick={() => ing(i.ingredientId, 'remove')}>{t('svc.line.without', { name: i.name })}</Button>
                )}
                {i.extraAllowed && (
                  <Button class={`sv-choice ${e.ingredients.some((c) => c.ingredientId === i.ingredientId && c.change === 'extra') ? 'sv-on' : ''}`}
                    aria-pressed={e.ingredients.some((c) => c.ingredientId === i.ingredientId && c.change === 'extra')}
                    onClick={() => ing(i.ingredientId, 'extra')}>{t('svc.line.extra', { name: i.name })}{i.extraPriceCents ? <small> +{money(i.extraPriceCents)}</small> : null}</Button>
                )}
              </span>
            ))}
          </div>
        </fieldset>
      )}
      <TextField label={t('svc.line.notes')} value={e.notes} maxLength={200} onValue={(notes) => setE({ ...e, notes })} />
      <div class="sv-row">
        <span class="sv-steps" role="group" aria-label={t('svc.line.quantity')}>
          <button class="sv-step" aria-label={t('svc.line.fewer', { name: p.name })} onClick={() => setE({ ...e, quantity: Math.max(1, e.quantity - 1) })}>−</button>
          <span class="sv-qty-big" aria-live="polite">{e.quantity}</span>
          <button class="sv-step" aria-label={t('svc.line.more', { name: p.name })} onClick={() => setE({ ...e, quantity: Math.min(999, e.quantity + 1) })}>+</button>
        </span>
        <span class="sv-grow" />
        {!isNew && (
          <Button onClick={() => { change((d) => ({ ...d, entries: d.entries.filter((x) => x.key !== e.key) })); close(); }}>{t('svc.line.remove')}</Button>
        )}
        {/* as wide as the longer of its two words: it does not slide away as the picks are made */}
        <Button variant="primary" size="lg" disabled={missing > 0} onClick={done}>
          <span class="sv-same">
            <span>{missing > 0 ? t('svc.line.pickMore', { n: missing }) : isNew ? t('svc.line.add') : t('svc.line.update')}</span>
            <span class="sv-kept" aria-hidden="true">{missing > 0 ? (isNew ? t('svc.line.add') : t('svc.line.update')) : t('svc.line.pickMore', { n: 1 })}</span>
          </span>
        </Button>
      </div>
    </section>
  );
}
