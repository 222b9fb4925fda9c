// The menu: categories, the product list with its availability switches and
// in-place prices, and the tax rates.
import { amountText, can, formats, money, navigate, numberText, parseDecimal, photo, t, useMenu, type AppError, FormView, nameTaken, useDataForm, useKept, RecordTable } from '../app';
import { useMemo, useState } from 'preact/hooks';
import { Banner, Button, Name } from '../ui';
import { bo, type Category, type Menu, type Product, type TaxRate } from './api';
import { ConfirmButton, ErrorNote, Loading, Page, Toggle, pct, useAction, TabRow } from './kit';
import { useEffect } from 'preact/hooks';
import { WaitingDrafts } from './product';

export const COLORS = ['#1f5f8b', '#2e7d32', '#a35f00', '#b3261e', '#6a1b9a', '#00838f', '#5d4037', '#546e7a'];

export function MenuScreen({ query }: { query?: URLSearchParams }) {
  const menu = useMenu();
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

function Categories({ menu, selected, onSelect, reload }: { menu: Menu; selected: string | null; onSelect: (id: string) => void; reload: () => void }) {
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
    <section class="card stack pane" aria-label={t('bo.cat.title')}>
      <div class="row spread">
        <h2>{t('bo.cat.title')}</h2>
        <Button onClick={() => setEditing('new')}>{t('bo.cat.new')}</Button>
      </div>
      <ErrorNote error={error} />
      {editing && (
        <CategoryForm
          key={editing === 'new' ? 'new' : editing.id}
          category={editing === 'new' ? null : editing}
          menu={menu}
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
              <Name text={c.name} />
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

function CategoryForm({ category, menu, onDone }: { category: Category | null; menu: Menu; onDone: (c: Category | null) => void }) {
  const f = useDataForm(
    [
      { name: 'name', kind: 'text', label: t('bo.name'), required: true, maxLength: 40, taken: nameTaken(menu.categories.map((c) => c.name), category?.name) },
      {
        name: 'stationId', kind: 'choice', label: t('bo.cat.station'),
        options: [{ value: '', label: t('bo.cat.noStation') }, ...menu.stations.map((s) => ({ value: s.id, label: s.name }))],
      },
    ],
    { name: category?.name ?? '', color: category?.color ?? COLORS[0], stationId: category?.stationId ?? '' },
    `category:${category?.id ?? 'new'}`,
  );
  const color = String(f.raw.color);
  const save = async () => {
    const r = await f.submit(async (v) => {
      const stationId = (v.stationId as string | null) ?? null;
      if (!category) {
        const c = await bo.createCategory({ name: v.name as string, color });
        return stationId ? bo.updateCategory(c.id, { stationId }) : c;
      }
      return bo.updateCategory(category.id, { name: v.name as string, color, stationId });
    });
    if (r) onDone(r);
  };
  return (
    <FormView
      inset
      form={f}
      label={category ? t('bo.cat.edit') : t('bo.cat.new')}
      onSave={save}
      onCancel={() => onDone(null)}
      after={
        <fieldset class="bo-colors">
          <legend class="field-label">{t('bo.cat.color')}</legend>
          {COLORS.map((c) => (
            <label key={c} class="bo-color" style={{ background: c }}>
              <input type="radio" name="color" value={c} checked={color === c} onChange={() => f.set('color', c)} aria-label={t('bo.cat.colorN', { n: COLORS.indexOf(c) + 1 })} />
            </label>
          ))}
        </fieldset>
      }
      actions={
        category && (
          <ConfirmButton
            label={t('bo.archive')}
            question={t('bo.cat.archiveQ', { name: category.name })}
            onConfirm={async () => {
              const r = await f.submit(() => bo.archiveCategory(category.id).then(() => true));
              if (r) onDone(null);
            }}
          />
        )
      }
    />
  );
}

function Products({ menu, categoryId, reload }: { menu: Menu; categoryId: string | null; reload: () => void }) {
  const [q, setQ] = useState('');
  const [error, setError] = useState<AppError | null>(null);
  const act = useAction(setError);
  const list = useMemo(() => {
    const s = q.trim().toLowerCase();
    return menu.products.filter((p) => (s ? p.name.toLowerCase().includes(s) : p.categoryId === categoryId));
  }, [menu, q, categoryId]);
  const category = menu.categories.find((c) => c.id === categoryId);
  return (
    <section class="card stack pane bo-grow bo-products" aria-label={t('bo.menu.products')}>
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
      <WaitingDrafts menu={menu} />
      {list.length === 0 && <p class="muted">{menu.categories.length ? t('bo.prod.none') : t('bo.prod.needCategory')}</p>}
      <RecordTable
        label={t('bo.menu.products')}
        rows={list}
        rowKey={(p) => p.id}
        columns={[
          { label: t('bo.name'), cell: (p) => <ProductName p={p} /> },
          { label: t('bo.prod.price'), cell: (p) => <PriceCell p={p} act={act} reload={reload} />, end: true },
          {
            label: t('bo.prod.available'),
            cell: (p) => (
              <Toggle
                name={t('bo.prod.availableOf', { name: p.name })}
                text={p.available ? t('bo.yesShort') : t('bo.prod.soldOut')}
                checked={p.available}
                onValue={async (v) => {
                  await act(() => bo.updateProduct(p.id, { available: v }));
                  await reload();
                }}
              />
            ),
          },
          {
            label: t('bo.actions'),
            hidden: true,
            cell: (p) => (
              <Button variant="ghost" aria-label={t('bo.prod.duplicateOf', { name: p.name })} onClick={async () => {
                const r = await act(() => bo.duplicateProduct(p.id));
                if (r) navigate(`office/menu/product/${encodeURIComponent(r.product.id)}`);
              }}>{t('bo.prod.duplicate')}</Button>
            ),
          },
        ]}
      />
    </section>
  );
}

function ProductName({ p }: { p: Product }) {
  return (
    <>
      <button class="bo-link" onClick={() => navigate(`office/menu/product/${encodeURIComponent(p.id)}`)}>
        <Name text={p.name} />
      </button>
      {p.sizes.length > 1 && <span class="muted"> · {t('bo.prod.sizesN', { n: p.sizes.length })}</span>}
    </>
  );
}

function PriceCell({ p, act, reload }: { p: Product; act: ReturnType<typeof useAction>; reload: () => void }) {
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
  // each size's name and price stay together; a price never breaks
  if (p.sizes.length > 1) {
    return <>{p.sizes.map((s, i) => <span key={s.id ?? i}>{i > 0 && ' · '}<Name text={s.name} /> <span class="cell-nowrap">{money(s.priceCents)}</span></span>)}</>;
  }
  if (price === null) {
    return (
      <button class="bo-link cell-nowrap" aria-label={`${money(p.priceCents)}, ${t('bo.prod.editPrice', { name: p.name })}`} onClick={() => setPrice(amountText(p.priceCents))}>
        {money(p.priceCents)}
      </button>
    );
  }
  return (
    <form class="row" onSubmit={(e) => { e.preventDefault(); void savePrice(); }} onKeyDown={(e) => e.key === 'Escape' && setPrice(null)}>
      <input class="input bo-num" value={price} inputMode="decimal" aria-label={t('bo.prod.priceOf', { name: p.name })} aria-invalid={parseDecimal(price, digits) === null ? 'true' : undefined} onInput={(e) => setPrice((e.target as HTMLInputElement).value)} />
      <Button type="submit" variant="primary">{t('bo.save')}</Button>
      <Button variant="ghost" onClick={() => setPrice(null)}>{t('bo.cancel')}</Button>
    </form>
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

function TaxRates({ menu, reload }: { menu: Menu; reload: () => void }) {
  const mine = can('manage_settings');
  const [editing, setEditing] = useKept<string | null>('menu.tax', null);
  const rate = menu.taxRates.find((r) => r.id === editing) ?? null;
  return (
    <section class="card stack pane" aria-label={t('bo.tax.title')}>
      <div class="row spread">
        <h2>{t('bo.tax.title')}</h2>
        {mine && <Button onClick={() => setEditing('new')}>{t('bo.tax.new')}</Button>}
      </div>
      {!mine && <Banner kind="info">{t('bo.tax.ownerOnly')}</Banner>}
      {editing && (editing === 'new' || rate) && <TaxForm key={editing} rate={rate} rates={menu.taxRates} onDone={async () => { setEditing(null); await reload(); }} />}
      <RecordTable
        label={t('bo.tax.title')}
        rows={menu.taxRates}
        rowKey={(r) => r.id}
        columns={[
          { label: t('bo.name'), cell: (r) => <Name text={r.name} /> },
          { label: t('bo.tax.rate'), cell: (r) => pct(r.rateBp), end: true, nowrap: true },
          { label: t('bo.tax.default'), cell: (r) => (r.isDefault ? t('bo.yesShort') : '') },
          {
            label: t('bo.actions'),
            hidden: true,
            cell: (r) => mine && <Button variant="ghost" aria-label={t('bo.editNamed', { name: r.name })} onClick={() => setEditing(r.id)}>{t('bo.edit')}</Button>,
          },
        ]}
      />
    </section>
  );
}

function TaxForm({ rate, rates, onDone }: { rate: TaxRate | null; rates: TaxRate[]; onDone: () => void }) {
  const f = useDataForm(
    [
      { name: 'name', kind: 'text', label: t('bo.name'), required: true, maxLength: 40, taken: nameTaken(rates.map((r) => r.name), rate?.name) },
      {
        name: 'rate', path: 'rateBp', kind: 'percent', label: t('bo.tax.rate'), required: true,
        check: (v) => ((v as number) > 10_000 ? t('bo.tax.tooHigh') : null),
      },
      { name: 'isDefault', kind: 'switch', label: t('bo.tax.isDefault') },
    ],
    { name: rate?.name ?? '', rate: rate ? numberText(rate.rateBp, 2) : '', isDefault: rate?.isDefault ?? false },
    `tax:${rate?.id ?? 'new'}`,
  );
  const save = async () => {
    const r = await f.submit((v) => {
      const body = { name: v.name as string, rateBp: v.rate as number, isDefault: v.isDefault as boolean };
      return rate ? bo.updateTaxRate(rate.id, body) : bo.createTaxRate(body);
    });
    if (r) onDone();
  };
  return (
    <FormView
      inset
      form={f}
      label={rate ? t('bo.tax.edit') : t('bo.tax.new')}
      onSave={save}
      onCancel={onDone}
      actions={
        rate && (
          <ConfirmButton label={t('bo.archive')} question={t('bo.tax.archiveQ', { name: rate.name })} onConfirm={async () => {
            const r = await f.submit(() => bo.archiveTaxRate(rate.id).then(() => true));
            if (r) onDone();
          }} />
        )
      }
    />
  );
}
