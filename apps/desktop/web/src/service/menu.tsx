// The menu by category: one tap on a tile adds the dish (or opens its
// choices when it has some to make). Holders of manage_menu can mark dishes
// sold out from here.
import { signal } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';
import { can, menuData, money, photo, registerMessages, t, useMenu } from '../app';
import { Button, plain, Tabs } from '../ui';
import * as api from './api';
import { failure } from './messages';
import { desk } from './desk';
import { LoadNote } from './unloaded';
import type { Product } from './types';
const { tapProduct, touchProduct } = desk;

registerMessages({
  es: {
    'svc.menu.categories': 'Categorías', 'svc.menu.from': 'desde {price}', 'svc.menu.markSoldOut': 'Agotados…',
    'svc.menu.markingHint': 'Toca un plato para marcarlo agotado o disponible otra vez. Toca “Agotados…” de nuevo al terminar.',
  },
  en: {
    'svc.menu.categories': 'Categories', 'svc.menu.from': 'from {price}', 'svc.menu.markSoldOut': 'Sold out…',
    'svc.menu.markingHint': 'Tap a dish to mark it sold out or available again. Tap “Sold out…” again when done.',
  },
});

/**
 * The category in view: kept while the order screen is open, so the menu is
 * where it was after a dish's choices or the payment (the grid is drawn anew).
 */
export const menuTab = signal<string | null>(null);

export function MenuGrid() {
  const menu = useMenu();
  const m = menu.data;
  const catId = menuTab.value;
  const setCatId = (id: string) => (menuTab.value = id);
  const [marking, setMarking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!m) return <LoadNote of={menu} what="menu" />;
  const cats = [...m.categories].sort((a, b) => a.sort - b.sort || a.name.localeCompare(b.name));
  const current = catId && cats.some((c) => c.id === catId) ? catId : cats[0]?.id;
  const cat = cats.find((c) => c.id === current);
  const products = m.products.filter((p) => p.categoryId === current).sort((a, b) => a.sort - b.sort || a.name.localeCompare(b.name));

  const toggle = async (p: Product) => {
    setError(null);
    try {
      await api.setAvailable(p.id, !p.available);
      await menuData.refresh();
    } catch (e) { setError(failure(e)); }
  };

  return (
    <div class="sv-menu">
      <div class="sv-cats">
        <Tabs class="sv-cat-list" label={t('svc.menu.categories')} tabs={cats.map((c) => ({ key: c.id, label: c.name }))} current={current ?? null} onPick={setCatId} />
        {can('manage_menu') && (
          <Button class={`sv-mark ${marking ? 'sv-on' : ''}`} aria-pressed={marking} onClick={() => setMarking(!marking)}>{t('svc.menu.markSoldOut')}</Button>
        )}
      </div>
      {marking && <p class="sv-hint" role="status">{t('svc.menu.markingHint')}</p>}
      <LoadNote of={menu} what="menu" />
      {error && <p class="sv-error" role="alert">{error}</p>}
      <div class="sv-tiles">
        {products.map((p) => <Tile key={p.id} p={p} color={cat?.color} marking={marking} onTap={() => (marking ? toggle(p) : tapProduct(p))} onTouch={() => marking || touchProduct(p)} />)}
      </div>
    </div>
  );
}

function Tile({ p, color, marking, onTap, onTouch }: { p: Product; color?: string; marking: boolean; onTap: () => void; onTouch: () => void }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    if (p.photoUrl) photo(p.photoUrl).then((s) => live && setSrc(s)).catch(() => {});
    else setSrc(null);
    return () => { live = false; };
  }, [p.photoUrl]);
  const price = p.sizes.length > 1 ? t('svc.menu.from', { price: money(Math.min(...p.sizes.map((s) => s.priceCents))) }) : money(p.sizes[0]?.priceCents ?? p.priceCents);
  return (
    <button class={`sv-tile ${p.available ? '' : 'sv-out'}`} style={{ '--cat': color || '#888' } as any}
      aria-label={marking ? t(p.available ? 'svc.menu.markOut' : 'svc.menu.markBack', { name: p.name }) : undefined}
      aria-disabled={!p.available && !marking} onPointerDown={(e) => e.button === 0 && onTouch()} onClick={onTap}>
      {src ? <img src={src} alt="" /> : <span class="sv-tile-color" />}
      <span class="sv-tile-name"><bdi dir="auto">{plain(p.name)}</bdi><span class="sv-said">,</span></span>
      <span class="sv-tile-price">{price}</span>
      {!p.available && <span class="sv-badge sv-alert">{t('svc.menu.soldOut')}</span>}
    </button>
  );
}
