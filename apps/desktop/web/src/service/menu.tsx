// The menu by category: one tap on a tile adds the dish (or opens its
// choices when it has some to make). Holders of manage_menu can mark dishes
// sold out from here.
import { useEffect, useState } from 'preact/hooks';
import * as api from './api';
import { can, money, photoSrc } from './frame';
import { arrows } from './floor';
import { tapProduct } from './order';
import { menu, refreshMenu } from './state';
import { errText, tr } from './text';
import type { Product } from './types';

export function MenuGrid() {
  const m = menu.value;
  const [catId, setCatId] = useState<string | null>(null);
  const [marking, setMarking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!m) return <p class="sv-empty">{tr('common.loading')}</p>;
  const cats = [...m.categories].sort((a, b) => a.sort - b.sort || a.name.localeCompare(b.name));
  const current = catId && cats.some((c) => c.id === catId) ? catId : cats[0]?.id;
  const cat = cats.find((c) => c.id === current);
  const products = m.products.filter((p) => p.categoryId === current).sort((a, b) => a.sort - b.sort || a.name.localeCompare(b.name));

  const toggle = async (p: Product) => {
    setError(null);
    try {
      await api.setAvailable(p.id, !p.available);
      await refreshMenu();
    } catch (e) { setError(errText(e)); }
  };

  return (
    <div class="sv-menu">
      <div class="sv-cats">
        <div class="sv-cat-list" role="tablist" aria-label={tr('menu.categories')}>
          {cats.map((c) => (
            <button key={c.id} role="tab" aria-selected={c.id === current} tabIndex={c.id === current ? 0 : -1} class={`sv-cat ${c.id === current ? 'sv-on' : ''}`}
              style={{ '--cat': c.color || '#888' } as any} onClick={() => setCatId(c.id)} onKeyDown={(e) => arrows(e, cats.map((x) => x.id), current, setCatId)}>{c.name}</button>
          ))}
        </div>
        {can('manage_menu') && (
          <button class={`sv-btn sv-mark ${marking ? 'sv-on' : ''}`} aria-pressed={marking} onClick={() => setMarking(!marking)}>{tr('menu.markSoldOut')}</button>
        )}
      </div>
      {marking && <p class="sv-hint" role="status">{tr('menu.markingHint')}</p>}
      {error && <p class="sv-error" role="alert">{error}</p>}
      <div class="sv-tiles">
        {products.map((p) => <Tile key={p.id} p={p} color={cat?.color} marking={marking} onTap={() => (marking ? toggle(p) : tapProduct(p))} />)}
      </div>
    </div>
  );
}

function Tile({ p, color, marking, onTap }: { p: Product; color?: string; marking: boolean; onTap: () => void }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    if (p.photoUrl) photoSrc(p.photoUrl).then((s) => live && setSrc(s)).catch(() => {});
    else setSrc(null);
    return () => { live = false; };
  }, [p.photoUrl]);
  const price = p.sizes.length > 1 ? tr('menu.from', { price: money(Math.min(...p.sizes.map((s) => s.priceCents))) }) : money(p.sizes[0]?.priceCents ?? p.priceCents);
  return (
    <button class={`sv-tile ${p.available ? '' : 'sv-out'}`} style={{ '--cat': color || '#888' } as any}
      aria-label={marking ? tr(p.available ? 'menu.markOut' : 'menu.markBack', { name: p.name }) : undefined}
      aria-disabled={!p.available && !marking} onClick={onTap}>
      {src ? <img src={src} alt="" /> : <span class="sv-tile-color" />}
      <span class="sv-tile-name"><span dir="auto">{p.name}</span><span class="sv-said">,</span></span>
      <span class="sv-tile-price">{price}</span>
      {!p.available && <span class="sv-badge sv-alert">{tr('menu.soldOut')}</span>}
    </button>
  );
}
