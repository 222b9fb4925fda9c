// One line's choices: size, choice groups (the menu says how many must be
// picked), ingredients removed or extra, a note and the quantity.
import { useState } from 'preact/hooks';
import { addEntry, groupFull, missingPicks, togglePick, type Entry } from './cart';
import { money } from './frame';
import { change, mode } from './order';
import { menu } from './state';
import { tr } from './text';

export function LineEditor({ entry, isNew }: { entry: Entry; isNew: boolean }) {
  const p = menu.value?.products.find((x) => x.id === entry.productId);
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
        <h2 class="sv-grow">{p.name}</h2>
        <button class="sv-btn" onClick={close}>{tr('common.cancel')}</button>
      </header>
      {p.sizes.length > 1 && (
        <fieldset class="sv-group">
          <legend>{tr('line.size')}</legend>
          <div class="sv-row sv-wrap">
            {p.sizes.map((s) => (
              <button key={s.id} class={`sv-choice ${e.sizeId === s.id ? 'sv-on' : ''}`} aria-pressed={e.sizeId === s.id} onClick={() => setE({ ...e, sizeId: s.id })}>
                {s.name} <small>{money(s.priceCents)}</small>
              </button>
            ))}
          </div>
        </fieldset>
      )}
      {p.choiceGroups.map((g) => {
        const need = missingPicks(g, e.options);
        const rule = g.minSelect > 0
          ? (g.maxSelect === g.minSelect ? tr('line.pickExactly', { n: g.minSelect }) : tr('line.pickAtLeast', { n: g.minSelect }))
          : g.maxSelect != null ? tr('line.pickUpTo', { n: g.maxSelect }) : tr('line.optional');
        return (
          <fieldset key={g.id} class={`sv-group ${need > 0 ? 'sv-needs' : ''}`}>
            <legend>{g.name} <small>{rule}{g.freeCount > 0 ? ` · ${tr('line.free', { n: g.freeCount })}` : ''}</small></legend>
            <div class="sv-row sv-wrap">
              {g.options.map((o) => {
                const pick = e.options.find((x) => x.lineId === o.id);
                const on = !!pick;
                return (
                  <span key={o.id} class="sv-choice-wrap">
                    <button class={`sv-choice ${on ? 'sv-on' : ''}`} aria-pressed={on}
                      disabled={!o.available || (!on && groupFull(g, e.options) && g.maxSelect !== 1)}
                      onClick={() => setE({ ...e, options: togglePick(g, e.options, o.id) })}>
                      {o.name}{o.priceDeltaCents ? <small> +{money(o.priceDeltaCents)}</small> : null}
                      {!o.available && <small> · {tr('menu.soldOut')}</small>}
                    </button>
                    {on && o.extraAllowed && (
                      <button class={`sv-choice sv-small ${pick!.extra ? 'sv-on' : ''}`} aria-pressed={!!pick!.extra}
                        aria-label={tr('line.extra', { name: o.name })}
                        onClick={() => setE({ ...e, options: e.options.map((x) => (x.lineId === o.id ? { ...x, extra: !x.extra } : x)) })}>
                        {tr('line.extraShort')}{o.extraPriceCents ? ` +${money(o.extraPriceCents)}` : ''}
                      </button>
                    )}
                  </span>
                );
              })}
            </div>
            {need > 0 && <p class="sv-hint">{tr('line.pickMore', { n: need })}</p>}
          </fieldset>
        );
      })}
      {p.ingredientOptions.length > 0 && (
        <fieldset class="sv-group">
          <legend>{tr('line.ingredients')}</legend>
          <div class="sv-row sv-wrap">
            {p.ingredientOptions.map((i) => (
              <span key={i.ingredientId} class="sv-choice-wrap">
                {i.removable && (
                  <button class={`sv-choice ${e.ingredients.some((c) => c.ingredientId === i.ingredientId && c.change === 'remove') ? 'sv-on' : ''}`}
                    aria-pressed={e.ingredients.some((c) => c.ingredientId === i.ingredientId && c.change === 'remove')}
                    onClick={() => ing(i.ingredientId, 'remove')}>{tr('line.without', { name: i.name })}</button>
                )}
                {i.extraAllowed && (
                  <button class={`sv-choice ${e.ingredients.some((c) => c.ingredientId === i.ingredientId && c.change === 'extra') ? 'sv-on' : ''}`}
                    aria-pressed={e.ingredients.some((c) => c.ingredientId === i.ingredientId && c.change === 'extra')}
                    onClick={() => ing(i.ingredientId, 'extra')}>{tr('line.extra', { name: i.name })}{i.extraPriceCents ? <small> +{money(i.extraPriceCents)}</small> : null}</button>
                )}
              </span>
            ))}
          </div>
        </fieldset>
      )}
      <label class="sv-field">
        {tr('line.notes')}
        <input value={e.notes} maxLength={200} onInput={(ev) => setE({ ...e, notes: (ev.currentTarget as HTMLInputElement).value })} />
      </label>
      <div class="sv-row">
        <span class="sv-steps" role="group" aria-label={tr('line.quantity')}>
          <button class="sv-step" aria-label={tr('line.fewer', { name: p.name })} onClick={() => setE({ ...e, quantity: Math.max(1, e.quantity - 1) })}>−</button>
          <span class="sv-qty-big" aria-live="polite">{e.quantity}</span>
          <button class="sv-step" aria-label={tr('line.more', { name: p.name })} onClick={() => setE({ ...e, quantity: Math.min(999, e.quantity + 1) })}>+</button>
        </span>
        <span class="sv-grow" />
        {!isNew && (
          <button class="sv-btn" onClick={() => { change((d) => ({ ...d, entries: d.entries.filter((x) => x.key !== e.key) })); close(); }}>{tr('line.remove')}</button>
        )}
        <button class="sv-btn sv-primary sv-big" disabled={missing > 0} onClick={done}>
          {missing > 0 ? tr('line.pickMore', { n: missing }) : isNew ? tr('line.add') : tr('line.update')}
        </button>
      </div>
    </section>
  );
}
