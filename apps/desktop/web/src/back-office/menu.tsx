// The menu: categories, the product list with its availability switches and
// in-place prices, and the tax rates.
import { amountText, can, formats, money, navigate, numberText, parseDecimal, photo, t, useLive, type AppError } from '../app';
import { useMemo, useState } from 'preact/hooks';
import { Banner, Button, Checkbox, SelectField, TextField } from '../ui';
import { bo, type Category, type Menu, type Product, type TaxRate } from './api';
import { ConfirmButton, ErrorNote, FormError, Loading, Page, Toggle, pct, useAction, useData, useForm, TabRow } from './kit';
import { useEffect } from 'preact/hooks';

export const COLORS = ['#1f5f8b', '#2e7d32', '#a35f00', '#b3261e', '#6a1b9a', '#00838f', '#5d4037', '#546e7a'];

export function MenuScreen({ query }: { query?: URLSearchParams }) {
  const menu = useData(bo.menu);
  useLive(['menu'], () => void menu.reload());
  const [cat, setCat] = useState<string | null>(query?.get('category') || null);
  const [tab, setTab] = useState<'products' | 'taxes'>('products');
  return (
    <Page
      title={t('bo.menu.title')}
      actions={
        <TabRow label={t('bo.menu.title')} tabs={['products', 'taxes'] as const} current={tab} onPick={setTab} text={(x) => t(x === 'products' ? 'bo.menu.products' : 'bo.tax.title')} />
      }
    >
      <Loading of={menu}>
        {(m) =>
          tab === 'taxes' ? (
            <TaxRates menu={m} reload={menu.reload} />
          ) : (
            <div class="bo-split">
              <Categories menu={m} selected={cat ?? m.categories[0]?.id ?? null} onSelect={setCat} reload={menu.reload} />
              <Products menu={m} categoryId={cat ?? m.categories[0]?.id ?? null} reload={menu.reload} />
            </div>
          )
        }
      </Loading>
    </Page>
  );
}

function Categories({ menu, selected, onSelect, reload }: { menu: Menu; selected: string | null; onSelect: (id: string) => void; reload: () => Promise<void> }) {
  const [editing, setEditing] = useState<Category | 'new' | null>(null);
  const [error, setError] = useState<AppError | null>(null);
  const act = useAction(setError);
  const cats = menu.categories;
  const move = async (i: number, d: number) => {
    const a = cats[i];
    const b = cats[i + d];
    if (!a || !b) return;
    await act(async () => {
      await bo.updateCategory(a.id, { sort: b.sort });
      await bo.updateCategory(b.id, { sort: a.sort });
    });
    await reload();
  };
  return (
    <section class="card stack bo-pane" aria-label={t('bo.cat.title')}>
      <div class="row spread">
        <h2>{t('bo.cat.title')}</h2>
        <Button onClick={() => setEditing('new')}>{t('bo.cat.new')}</Button>
      </div>
      <ErrorNote error={error} />
      {editing && (
        <CategoryForm
          category={editing === 'new' ? null : editing}
          stations={menu.stations}
          onDone={async (c) => {
            setEditing(null);
            await reload();
            if (c) onSelect(c.id);
          }}
        />
      )}
      {cats.length === 0 && <p class="muted">{t('bo.cat.none')}</p>}
      <ul class="bo-list" aria-label={t('bo.cat.title')}>
        {cats.map((c, i) => (
          <li key={c.id} class="bo-row" aria-current={c.id === selected ? 'true' : undefined}>
            <span class="bo-swatch" style={{ background: c.color }} aria-hidden="true" />
            <button class="bo-link grow" onClick={() => onSelect(c.id)} aria-pressed={c.id === selected}>
              {c.name}
              <span class="muted"> · {menu.stations.find((s) => s.id === c.stationId)?.name ?? t('bo.cat.noStation')}</span>
            </button>
            <Button variant="ghost" aria-label={t('bo.moveUp', { name: c.name })} disabled={i === 0} onClick={() => move(i, -1)}>↑</Button>
            <Button variant="ghost" aria-label={t('bo.moveDown', { name: c.name })} disabled={i === cats.length - 1} onClick={() => move(i, 1)}>↓</Button>
            <Button variant="ghost" aria-label={t('bo.editNamed', { name: c.name })} onClick={() => setEditing(c)}>{t('bo.edit')}</Button>
          </li>
        ))}
      </ul>
    </section>
  );
}

function CategoryForm({ category, stations, onDone }: { category: Category | null; stations: Menu['stations']; onDone: (c: Category | null) => void }) {
  const f = useForm({ name: category?.name ?? '', color: category?.color ?? COLORS[0], stationId: category?.stationId ?? '' });
  const save = async () => {
    const r = await f.submit(async (key) => {
      if (!category) {
        const c = await bo.createCategory({ name: f.v.name, color: f.v.color }, key);
        return f.v.stationId ? bo.updateCategory(c.id, { stationId: f.v.stationId }) : c;
      }
      return bo.updateCategory(category.id, { name: f.v.name, color: f.v.color, stationId: f.v.stationId || null });
    });
    if (r) onDone(r);
  };
  return (
    <form class="stack bo-inset" aria-label={category ? t('bo.cat.edit') : t('bo.cat.new')} onSubmit={(e) => { e.preventDefault(); void save(); }}>
      <TextField label={t('bo.name')} value={f.v.name} onValue={(x) => f.set('name', x)} error={f.err('name')} maxLength={60} />
      <fieldset class="bo-colors">
        <legend class="field-label">{t('bo.cat.color')}</legend>
        {COLORS.map((c) => (
          <label key={c} class="bo-color" style={{ background: c }}>
            <input type="radio" name="color" value={c} checked={f.v.color === c} onChange={() => f.set('color', c)} aria-label={t('bo.cat.colorN', { n: COLORS.indexOf(c) + 1 })} />
          </label>
        ))}
      </fieldset>
      {f.err('color') && <span class="field-error" role="alert">{f.err('color')}</span>}
      <SelectField
        label={t('bo.cat.station')}
        value={f.v.stationId}
        onValue={(x) => f.set('stationId', x)}
        options={[{ value: '', label: t('bo.cat.noStation') }, ...stations.map((s) => ({ value: s.id, label: s.name }))]}
        error={f.err('stationId')}
      />
      <FormError form={f} shown={['name', 'color', 'stationId']} />
      <div class="row">
        <Button variant="primary" type="submit" busy={f.busy}>{t('bo.save')}</Button>
        <Button variant="ghost" onClick={() => onDone(null)}>{t('bo.cancel')}</Button>
        {category && (
          <ConfirmButton
            label={t('bo.archive')}
            question={t('bo.cat.archiveQ', { name: category.name })}
            onConfirm={async () => {
              const r = await f.submit(() => bo.archiveCategory(category.id).then(() => true));
              if (r) onDone(null);
            }}
          />
        )}
      </div>
    </form>
  );
}

function Products({ menu, categoryId, reload }: { menu: Menu; categoryId: string | null; reload: () => Promise<void> }) {
  const [q, setQ] = useState('');
  const [error, setError] = useState<AppError | null>(null);
  const act = useAction(setError);
  const list = useMemo(() => {
    const s = q.trim().toLowerCase();
    return menu.products.filter((p) => (s ? p.name.toLowerCase().includes(s) : p.categoryId === categoryId));
  }, [menu, q, categoryId]);
  const category = menu.categories.find((c) => c.id === categoryId);
  return (
    <section class="card stack bo-pane bo-grow" aria-label={t('bo.menu.products')}>
      <div class="row spread">
        <h2>{q ? t('bo.menu.found', { n: list.length }) : category?.name ?? t('bo.menu.products')}</h2>
        <div class="row">
          <input class="input bo-search" type="search" value={q} placeholder={t('bo.search')} aria-label={t('bo.menu.search')} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
          <Button variant="primary" disabled={!categoryId} onClick={() => navigate(`office/menu/product/new?category=${encodeURIComponent(categoryId ?? '')}`)}>
            {t('bo.prod.new')}
          </Button>
        </div>
      </div>
      <ErrorNote error={error} />
      {list.length === 0 && <p class="muted">{menu.categories.length ? t('bo.prod.none') : t('bo.prod.needCategory')}</p>}
      <table class="bo-table">
        <thead>
          <tr>
            <th scope="col">{t('bo.name')}</th>
            <th scope="col">{t('bo.prod.price')}</th>
            <th scope="col">{t('bo.prod.available')}</th>
            <th scope="col"><span class="sr-only">{t('bo.actions')}</span></th>
          </tr>
        </thead>
        <tbody>
          {list.map((p) => (
            <ProductRow key={p.id} p={p} act={act} reload={reload} />
          ))}
        </tbody>
      </table>
    </section>
  );
}

function ProductRow({ p, act, reload }: { p: Product; act: ReturnType<typeof useAction>; reload: () => Promise<void> }) {
  const [price, setPrice] = useState<string | null>(null);
  const digits = formats.value.currencyDigits;
  const savePrice = async () => {
    if (price === null) return;
    const cents = parseDecimal(price, digits);
    if (cents === null) return;
    const r = await act(() => bo.updateProduct(p.id, { priceCents: cents }));
    if (r) {
      setPrice(null);
      await reload();
    }
  };
  return (
    <tr class="bo-tr">
      <td>
        <button class="bo-link" onClick={() => navigate(`office/menu/product/${encodeURIComponent(p.id)}`)}>
          {p.name}
        </button>
        {p.sizes.length > 1 && <span class="muted"> · {t('bo.prod.sizesN', { n: p.sizes.length })}</span>}
      </td>
      <td>
        {p.sizes.length > 1 ? (
          p.sizes.map((s) => `${s.name} ${money(s.priceCents)}`).join(' · ')
        ) : price === null ? (
          <button class="bo-link" aria-label={t('bo.prod.editPrice', { name: p.name })} onClick={() => setPrice(amountText(p.priceCents))}>
            {money(p.priceCents)}
          </button>
        ) : (
          <form class="row" onSubmit={(e) => { e.preventDefault(); void savePrice(); }}>
            <input class="input bo-num" value={price} inputMode="decimal" aria-label={t('bo.prod.priceOf', { name: p.name })} aria-invalid={parseDecimal(price, digits) === null ? 'true' : undefined} onInput={(e) => setPrice((e.target as HTMLInputElement).value)} />
            <Button type="submit" variant="primary">{t('bo.save')}</Button>
            <Button variant="ghost" onClick={() => setPrice(null)}>{t('bo.cancel')}</Button>
          </form>
        )}
      </td>
      <td>
        <Toggle
          name={t('bo.prod.availableOf', { name: p.name })}
          text={p.available ? t('bo.yesShort') : t('bo.prod.soldOut')}
          checked={p.available}
          onValue={async (v) => {
            await act(() => bo.updateProduct(p.id, { available: v }));
            await reload();
          }}
        />
      </td>
      <td class="bo-actions">
        <Button variant="ghost" aria-label={t('bo.prod.duplicateOf', { name: p.name })} onClick={async () => {
          const r = await act(() => bo.duplicateProduct(p.id));
          if (r) navigate(`office/menu/product/${encodeURIComponent(r.product.id)}`);
        }}>{t('bo.prod.duplicate')}</Button>
      </td>
    </tr>
  );
}

/** A product photo fetched with the bearer header and shown through a blob: URL. */
export function Photo({ url, alt, thumb }: { url: string | null; alt: string; thumb?: boolean }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    setSrc(null);
    if (!url) return;
    let live = true;
    photo(thumb ? `${url}${url.includes('?') ? '&' : '?'}size=thumb` : url)
      .then((s) => live && setSrc(s))
      .catch(() => live && setSrc(null));
    return () => {
      live = false;
    };
  }, [url, thumb]);
  if (!url) return null;
  return src ? <img src={src} alt={alt} class={thumb ? 'bo-thumb' : 'bo-photo'} /> : <span class="muted">{t('bo.loading')}</span>;
}

function TaxRates({ menu, reload }: { menu: Menu; reload: () => Promise<void> }) {
  const mine = can('manage_settings');
  const [editing, setEditing] = useState<TaxRate | 'new' | null>(null);
  return (
    <section class="card stack bo-pane" aria-label={t('bo.tax.title')}>
      <div class="row spread">
        <h2>{t('bo.tax.title')}</h2>
        {mine && <Button onClick={() => setEditing('new')}>{t('bo.tax.new')}</Button>}
      </div>
      {!mine && <Banner kind="info">{t('bo.tax.ownerOnly')}</Banner>}
      {editing && <TaxForm rate={editing === 'new' ? null : editing} onDone={async () => { setEditing(null); await reload(); }} />}
      <table class="bo-table">
        <thead>
          <tr>
            <th scope="col">{t('bo.name')}</th>
            <th scope="col">{t('bo.tax.rate')}</th>
            <th scope="col">{t('bo.tax.default')}</th>
            <th scope="col"><span class="sr-only">{t('bo.actions')}</span></th>
          </tr>
        </thead>
        <tbody>
          {menu.taxRates.map((r) => (
            <tr key={r.id} class="bo-tr">
              <td>{r.name}</td>
              <td>{pct(r.rateBp)}</td>
              <td>{r.isDefault ? t('bo.yesShort') : ''}</td>
              <td>{mine && <Button variant="ghost" aria-label={t('bo.editNamed', { name: r.name })} onClick={() => setEditing(r)}>{t('bo.edit')}</Button>}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

function TaxForm({ rate, onDone }: { rate: TaxRate | null; onDone: () => void }) {
  const f = useForm({ name: rate?.name ?? '', rate: rate ? numberText(rate.rateBp, 2) : '', isDefault: rate?.isDefault ?? false });
  const [rateErr, setRateErr] = useState<string | null>(null);
  const save = async () => {
    const bp = parseDecimal(f.v.rate, 2);
    if (bp === null) {
      setRateErr(t('bo.tax.badRate'));
      return;
    }
    setRateErr(null);
    const r = await f.submit((key) =>
      rate ? bo.updateTaxRate(rate.id, { name: f.v.name, rateBp: bp, isDefault: f.v.isDefault }) : bo.createTaxRate({ name: f.v.name, rateBp: bp, isDefault: f.v.isDefault }, key),
    );
    if (r) onDone();
  };
  return (
    <form class="stack bo-inset" aria-label={rate ? t('bo.tax.edit') : t('bo.tax.new')} onSubmit={(e) => { e.preventDefault(); void save(); }}>
      <div class="bo-grid">
        <TextField label={t('bo.name')} value={f.v.name} onValue={(x) => f.set('name', x)} error={f.err('name')} />
        <TextField label={t('bo.tax.ratePct')} value={f.v.rate} inputMode="decimal" onValue={(x) => f.set('rate', x)} error={rateErr ?? f.err('rateBp')} />
      </div>
      <Checkbox label={t('bo.tax.isDefault')} checked={f.v.isDefault} onValue={(x) => f.set('isDefault', x)} />
      <FormError form={f} shown={['name', 'rateBp']} />
      <div class="row">
        <Button variant="primary" type="submit" busy={f.busy}>{t('bo.save')}</Button>
        <Button variant="ghost" onClick={onDone}>{t('bo.cancel')}</Button>
        {rate && (
          <ConfirmButton label={t('bo.archive')} question={t('bo.tax.archiveQ', { name: rate.name })} onConfirm={async () => {
            const r = await f.submit(() => bo.archiveTaxRate(rate.id).then(() => true));
            if (r) onDone();
          }} />
        )}
      </div>
    </form>
  );
}
