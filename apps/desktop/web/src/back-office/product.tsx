import { amountText, errorText, money, navigate, numberText, t, tn, draftsUnder, menuData, useLoad, useMenu, type AppError, FieldView, FormErrors, nameTaken, parseField, useDataForm, type FieldDef, type FieldKind, type Raw, type Values, RecordTable } from '../app';
import { Fragment } from 'preact';
import { useRef, useState } from 'preact/hooks';
import { Banner, Button, Checkbox, isolate } from '../ui';
import { bo, type Ingredient, type Menu, type ProductPage, type ProductPageInput } from './api';
import { ConfirmButton, ErrorNote, Loading, Page, pct, useAction, costColumns } from './kit';
import { Photo } from './menu';

const money2 = amountText;
const q3 = (m: number) => numberText(m, 3);
// The amounts of a recipe line per size are the line's fields q0, q1...
const perSize = (qtys: number[]): Raw => Object.fromEntries(qtys.map((q, j) => [`q${j}`, q3(q)]));
const isQ = (k: string) => /^q\d+$/.test(k);

/** The product page as the form's typed texts. */
export function draftOf(page: ProductPage): Raw {
  const p = page.product;
  const r = page.recipe;
  const price = (sizeId: string) => page.costing.find((c) => c.sizeId === sizeId)?.priceCents ?? 0;
  return {
    name: p.name, categoryId: p.categoryId, taxRateId: p.taxRateId ?? '', stationId: p.stationId ?? '',
    sku: p.sku ?? '', barcode: p.barcode ?? '', description: p.description ?? '', prepNotes: r.prepNotes ?? '',
    sizes: r.sizes.map((s) => ({ id: s.id, name: s.name, price: money2(price(s.id)) })),
    lines: r.lines.map((l) => ({
      id: l.id, ingredientId: l.ingredientId, ...perSize(l.qtys), removable: l.removable,
      extraAllowed: l.extraAllowed, extraPrice: money2(l.extraPriceCents), extraQty: q3(l.extraQtyMilli),
    })),
    groups: r.groups.map((g) => ({
      id: g.id, name: g.name, min: String(g.minSelect), max: g.maxSelect === null ? '' : String(g.maxSelect),
      free: String(g.freeCount),
      options: g.options.map((o) => ({
        id: o.id, label: o.label ?? '', ingredientId: o.ingredientId ?? '', ...perSize(o.qtys),
        priceDelta: money2(o.priceDeltaCents), isDefault: o.isDefault, extraAllowed: o.extraAllowed,
        extraPrice: money2(o.extraPriceCents), extraQty: q3(o.extraQtyMilli),
      })),
    })),
  };
}

const NEW_DRAFT = 'product:new:';

/**
 * Says where a new product typed and left unsaved waits: its draft belongs to the
 * category it was begun in, so from any other it would not be found.
 */
export function WaitingDrafts({ menu, except }: { menu: Menu; except?: string }) {
  const waiting = draftsUnder(NEW_DRAFT)
    .map((d) => ({ ...d, categoryId: d.key.slice(NEW_DRAFT.length) }))
    .filter((d) => d.categoryId !== except)
    .map((d) => ({ ...d, category: menu.categories.find((c) => c.id === d.categoryId) }))
    .filter((d) => d.category);
  return (
    <>
      {waiting.map((d) => {
        const name = String(d.raw.name ?? '').trim();
        const category = d.category!.name;
        return (
          <Banner kind="info" key={d.key}>
            <span class="grow">{name ? tn('bo.prod.draftWaitsNamed', { name, category }) : tn('bo.prod.draftWaits', { category })}</span>
            <Button variant="secondary" aria-label={t('bo.prod.draftOpenIn', { category })} onClick={() => navigate(`office/menu/product/new?category=${encodeURIComponent(d.categoryId)}`)}>
              {t('bo.prod.draftOpen')}
            </Button>
          </Banner>
        );
      })}
    </>
  );
}

export function emptyDraft(categoryId: string, taxRateId = ''): Raw {
  return {
    name: '', categoryId, taxRateId, stationId: '', sku: '', barcode: '', description: '', prepNotes: '',
    sizes: [{ name: '', price: '' }], lines: [], groups: [],
  };
}

/** A line's amounts per size after a size was added (the last amount again) or removed. */
function resized(row: Raw, before: number, removed: number | null): Raw {
  const qs = Array.from({ length: before }, (_, j) => row[`q${j}`] ?? '');
  const next = removed === null ? [...qs, qs[qs.length - 1] ?? ''] : qs.filter((_, j) => j !== removed);
  return { ...Object.fromEntries(Object.entries(row).filter(([k]) => !isQ(k))), ...Object.fromEntries(next.map((q, j) => [`q${j}`, q])) };
}

const NAME_MAX = 60;

/** The fields of the product page, from what is typed (its sizes name the amounts of each line). */
function pageFields(raw: Raw, menu: Menu, ingredients: Ingredient[], page: ProductPage | null): FieldDef[] {
  const sizes = (raw.sizes as Raw[] | undefined) ?? [];
  const unit = (id: unknown) => ingredients.find((i) => i.id === id)?.baseUnit ?? '';
  const sizeLabel = (j: number) => String(sizes[j]?.name ?? '').trim() || (sizes.length === 1 ? t('bo.prod.qty') : t('bo.prod.sizeN', { n: j + 1 }));
  const amounts = (r: Raw): FieldDef[] => sizes.map((_, j) => ({ name: `q${j}`, path: `qtys.${j}`, kind: 'quantity', unit: unit(r.ingredientId), label: sizeLabel(j) }));
  const blankAmounts = () => Object.fromEntries(sizes.map((_, j) => [`q${j}`, '']));
  const choices = ingredients.map((i) => ({ value: i.id, label: `${isolate(i.name)} (${i.baseUnit})` }));
  const n = (i: number) => ({ n: i + 1 });
  return [
    { name: 'name', kind: 'text', label: t('bo.name'), required: true, maxLength: NAME_MAX, taken: nameTaken(menu.products.map((p) => p.name), page?.product.name) },
    { name: 'categoryId', kind: 'choice', label: t('bo.prod.category'), required: true, options: menu.categories.map((c) => ({ value: c.id, label: c.name })) },
    { name: 'taxRateId', kind: 'choice', label: t('bo.prod.tax'), options: [{ value: '', label: t('bo.prod.noTax') }, ...menu.taxRates.map((r) => ({ value: r.id, label: `${isolate(r.name)} (${pct(r.rateBp)})` }))] },
    { name: 'stationId', kind: 'choice', label: t('bo.prod.station'), options: [{ value: '', label: t('bo.prod.categoryStation') }, ...menu.stations.map((s) => ({ value: s.id, label: s.name }))] },
    { name: 'sku', kind: 'text', label: t('bo.prod.sku'), maxLength: 64 },
    { name: 'barcode', kind: 'text', label: t('bo.prod.barcode'), maxLength: 64 },
    { name: 'description', kind: 'text', label: t('bo.prod.description'), maxLength: 300, wide: true },
    { name: 'prepNotes', kind: 'text', label: t('bo.prod.prepNotes'), hint: t('bo.prod.prepNotesHint'), maxLength: 2000, wide: true },
    {
      name: 'sizes', kind: 'lines', label: t('bo.prod.sizes'), also: { pricesCents: 'price' }, addLabel: t('bo.prod.addSize'),
      lineLabel: (i) => t('bo.prod.sizeN', n(i)), removeLabel: (i) => t('bo.prod.removeSize', n(i)), blank: () => ({ name: '', price: '' }),
      line: (_r, i) => [
        { name: 'name', kind: 'text', label: t('bo.prod.sizeName', n(i)), maxLength: 30 },
        { name: 'price', kind: 'money', label: t('bo.prod.sizePrice', n(i)), required: true },
      ],
      // Every line holds an amount per size: a size added or removed adds or removes it there too.
      onList: (whole, rows, removed) => {
        const before = removed === null ? rows.length - 1 : rows.length + 1;
        const groups = ((whole.groups as Raw[] | undefined) ?? []).map((g) => ({ ...g, options: ((g.options as Raw[] | undefined) ?? []).map((o) => resized(o, before, removed)) }));
        return { ...whole, lines: ((whole.lines as Raw[] | undefined) ?? []).map((l) => resized(l, before, removed)), groups };
      },
    },
    {
      name: 'lines', kind: 'lines', boxed: true, minLines: 0, addDisabled: !ingredients.length, label: t('bo.prod.recipe'), addLabel: t('bo.prod.addLine'),
      lineLabel: (i) => t('bo.prod.lineN', n(i)), removeLabel: (i) => t('bo.prod.removeLine', n(i)),
      blank: () => ({ ingredientId: '', ...blankAmounts(), removable: true, extraAllowed: false, extraPrice: '', extraQty: '' }),
      line: (r, i) => [
        { name: 'ingredientId', kind: 'choice', label: t('bo.prod.ingredientN', n(i)), required: true, options: [{ value: '', label: t('bo.prod.pickIngredient') }, ...choices] },
        ...amounts(r),
        { name: 'removable', kind: 'switch', label: t('bo.prod.removable') },
        { name: 'extraAllowed', kind: 'switch', label: t('bo.prod.extraAllowed') },
        ...(r.extraAllowed === true
          ? ([
              { name: 'extraPrice', path: 'extraPriceCents', kind: 'money', label: t('bo.prod.extraPrice') },
              { name: 'extraQty', path: 'extraQtyMilli', kind: 'quantity', unit: unit(r.ingredientId), label: t('bo.prod.extraQty') },
            ] as FieldDef[])
          : []),
      ],
      note: (r, i) => {
        const saved = page?.recipe.lines[i];
        return saved && saved.id === r.id ? <span class="muted">{t('bo.prod.lineCost', { cost: saved.costsCents.map((c) => money(c)).join(' / ') })}</span> : null;
      },
    },
    {
      name: 'groups', kind: 'lines', boxed: true, minLines: 0, label: t('bo.prod.groups'), addLabel: t('bo.prod.addGroup'),
      lineLabel: (i) => t('bo.prod.groupN', n(i)), removeLabel: (i) => t('bo.prod.removeGroup', n(i)),
      blank: () => ({ name: '', min: '0', max: '1', free: '0', options: [] }),
      line: (_g, gi) => [
        { name: 'name', kind: 'text', label: t('bo.prod.groupName', n(gi)), required: true, maxLength: 40 },
        { name: 'min', path: 'minSelect', kind: 'whole', label: t('bo.prod.min') },
        { name: 'max', path: 'maxSelect', kind: 'whole', label: t('bo.prod.max'), hint: t('bo.prod.maxHint') },
        { name: 'free', path: 'freeCount', kind: 'whole', label: t('bo.prod.free') },
        {
          name: 'options', kind: 'lines', minLines: 0, label: t('bo.prod.options'), addLabel: t('bo.prod.addOption'),
          check: (v) => ((v as Values[]).length === 0 ? t('bo.prod.needOption') : null),
          lineLabel: (i) => t('bo.prod.optionN', n(i)), removeLabel: (i) => t('bo.prod.removeOption', n(i)),
          blank: () => ({ label: '', ingredientId: '', ...blankAmounts(), priceDelta: '', isDefault: false, extraAllowed: false, extraPrice: '', extraQty: '' }),
          line: (o, oi) => [
            { name: 'label', kind: 'text', label: t('bo.prod.optionLabel', n(oi)), maxLength: 40 },
            { name: 'ingredientId', kind: 'choice', label: t('bo.prod.optionIngredient', n(oi)), options: [{ value: '', label: t('bo.prod.noIngredient') }, ...choices] },
            ...(o.ingredientId ? amounts(o) : []),
            { name: 'priceDelta', path: 'priceDeltaCents', kind: 'money', signed: true, label: t('bo.prod.priceDelta') },
            { name: 'isDefault', kind: 'switch', label: t('bo.prod.isDefault') },
          ],
        },
      ],
    },
  ];
}

/** What was typed, as the hub's page input (every field already checked at its field). */
export function inputOf(v: Values, raw: Raw): ProductPageInput {
  const rows = (list: Raw | undefined, k: string) => ((list?.[k] as Raw[] | undefined) ?? []);
  const sizes = v.sizes as Values[];
  const amounts = (l: Values) => sizes.map((_, j) => (l[`q${j}`] as number | null) ?? 0);
  const opt = (x: unknown) => (typeof x === 'string' && x !== '' ? x : null);
  const id = (r: Raw | undefined) => (typeof r?.id === 'string' ? { id: r.id } : {});
  // A field not shown (an extra not allowed) keeps what the page held.
  const kept = (r: Raw, name: string, kind: FieldKind) => {
    const p = parseField({ name, kind, label: '' }, r[name] ?? '');
    return 'value' in p && typeof p.value === 'number' ? p.value : 0;
  };
  const lineRows = rows(raw, 'lines');
  const groupRows = rows(raw, 'groups');
  return {
    name: v.name as string,
    categoryId: v.categoryId as string,
    taxRateId: opt(v.taxRateId),
    stationId: opt(v.stationId),
    sku: opt(v.sku),
    barcode: opt(v.barcode),
    description: opt(v.description),
    prepNotes: opt(v.prepNotes),
    sizes: sizes.map((s, i) => ({ ...id(rows(raw, 'sizes')[i]), ...(s.name ? { name: s.name as string } : {}) })),
    pricesCents: sizes.map((s) => s.price as number),
    lines: (v.lines as Values[]).map((l, i) => ({
      ...id(lineRows[i]),
      ingredientId: l.ingredientId as string,
      qtys: amounts(l),
      removable: l.removable as boolean,
      extraAllowed: l.extraAllowed as boolean,
      extraPriceCents: l.extraAllowed ? ((l.extraPrice as number | null) ?? 0) : kept(lineRows[i], 'extraPrice', 'money'),
      extraQtyMilli: l.extraAllowed ? ((l.extraQty as number | null) ?? 0) : kept(lineRows[i], 'extraQty', 'quantity'),
    })),
    groups: (v.groups as Values[]).map((g, i) => ({
      ...id(groupRows[i]),
      name: (g.name as string | null) ?? '',
      minSelect: (g.min as number | null) ?? 0,
      maxSelect: (g.max as number | null) ?? null,
      freeCount: (g.free as number | null) ?? 0,
      options: (g.options as Values[]).map((o, j) => {
        const r = rows(groupRows[i], 'options')[j];
        return {
          ...id(r),
          label: opt(o.label),
          ingredientId: opt(o.ingredientId),
          qtys: o.ingredientId ? amounts(o) : [],
          priceDeltaCents: (o.priceDelta as number | null) ?? 0,
          isDefault: o.isDefault as boolean,
          extraAllowed: r.extraAllowed === true,
          extraPriceCents: kept(r, 'extraPrice', 'money'),
          extraQtyMilli: o.ingredientId ? kept(r, 'extraQty', 'quantity') : 0,
        };
      }),
    })),
  };
}

// A page just created moves to its own address without being read again,
// and its editor stays the one that was typed in (a photo chosen meanwhile lands in it).
let created: ProductPage | null = null;
const editorOf = new Map<string, string>();

export function ProductScreen({ id, categoryId }: { id: string; categoryId: string }) {
  const isNew = id === 'new';
  const menu = useMenu();
  const data = useLoad(async () => {
    const fresh = created && created.product.id === id ? created : null;
    created = null;
    const [ingredients, page] = await Promise.all([
      bo.ingredients().catch(() => [] as Ingredient[]),
      isNew ? Promise.resolve(null) : fresh ? Promise.resolve(fresh) : bo.productPage(id),
    ]);
    return { ingredients, page, fresh: !!fresh };
  }, [id]);
  return (
    <Loading of={menu}>
      {(m) => (
        <Loading of={data}>
          {(d) => <Editor key={editorOf.get(d.page?.product.id ?? '') ?? d.page?.product.id ?? `new:${categoryId}`} menu={m} ingredients={d.ingredients} page={d.page} categoryId={categoryId} justSaved={d.fresh} />}
        </Loading>
      )}
    </Loading>
  );
}

function Editor({ menu, ingredients, page: first, categoryId, justSaved }: { menu: Menu; ingredients: Ingredient[]; page: ProductPage | null; categoryId: string; justSaved: boolean }) {
  const [page, setPage] = useState(first);
  const [draftKey, setDraftKey] = useState(first ? `product:${first.product.id}` : `${NEW_DRAFT}${categoryId}`);
  const f = useDataForm(
    (raw) => pageFields(raw, menu, ingredients, page),
    first ? draftOf(first) : emptyDraft(categoryId || menu.categories[0]?.id || '', menu.taxRates.find((r) => r.isDefault)?.id ?? ''),
    draftKey,
  );
  const [saved, setSaved] = useState(justSaved);
  const [error, setError] = useState<AppError | null>(null);
  const act = useAction(setError);
  const field = (name: string) => <FieldView form={f} f={f.fields.find((x) => x.name === name)!} />;

  const save = async () => {
    setSaved(false);
    const r = await f.submit((v) => {
      const input = inputOf(v, f.raw);
      return page ? bo.saveProductPage(page.product.id, input) : bo.createProductPage(input);
    });
    if (r) {
      void menuData.refresh();
      setPage(r);
      f.reset(draftOf(r));
      setSaved(true);
      if (!page) {
        created = r;
        editorOf.set(r.product.id, `new:${categoryId}`);
        setDraftKey(`product:${r.product.id}`);
        navigate(`office/menu/product/${encodeURIComponent(r.product.id)}`, true);
      }
    }
  };

  const product = page?.product;
  const fileRef = useRef<HTMLInputElement>(null);
  const title = product ? product.name : t('bo.prod.new');

  return (
    <Page
      title={title}
      actions={
        <>
          <Button variant="ghost" onClick={() => navigate(`office/menu?category=${encodeURIComponent(String(f.raw.categoryId))}`)}>{t('bo.prod.back')}</Button>
          {product && (
            <Button onClick={async () => {
              const r = await act(() => bo.duplicateProduct(product.id));
              if (r) navigate(`office/menu/product/${encodeURIComponent(r.product.id)}`);
            }}>{t('bo.prod.duplicate')}</Button>
          )}
          {product && (
            <ConfirmButton label={t('bo.archive')} question={t('bo.prod.archiveQ', { name: product.name })} onConfirm={async () => {
              const r = await act(() => bo.archiveProduct(product.id).then(() => true));
              if (r) navigate(`office/menu?category=${encodeURIComponent(product.categoryId)}`);
            }} />
          )}
        </>
      }
    >
      <ErrorNote error={error} />
      {!product && <WaitingDrafts menu={menu} except={categoryId} />}
      {f.restored && (
        <Banner kind="info">
          <span class="grow">{t('form.restored')}</span>
          <Button variant="ghost" onClick={() => f.reset()}>{t('form.discard')}</Button>
        </Banner>
      )}
      <form class="stack" aria-label={title} onSubmit={(e) => { e.preventDefault(); void save(); }}>
        <section class="card stack pane" aria-label={t('bo.prod.details')}>
          <h2>{t('bo.prod.details')}</h2>
          <div class="form-grid">
            {['name', 'categoryId', 'taxRateId', 'stationId', 'sku', 'barcode', 'description', 'prepNotes'].map((name) => <Fragment key={name}>{field(name)}</Fragment>)}
          </div>
          {product && (
            <Checkbox label={t('bo.prod.availableNow')} checked={product.available} onValue={async (v) => {
              const r = await act(() => bo.updateProduct(product.id, { available: v }));
              if (r && page) setPage({ ...page, product: r });
            }} />
          )}
        </section>
        <section class="card stack pane" aria-label={t('bo.prod.sizes')}>
          <h2>{t('bo.prod.sizes')}</h2>
          <p class="muted">{t('bo.prod.sizesHint')}</p>
          {field('sizes')}
        </section>
        <section class="card stack pane" aria-label={t('bo.prod.recipe')}>
          <h2>{t('bo.prod.recipe')}</h2>
          {!ingredients.length && <p class="muted">{t('bo.prod.noIngredients')}</p>}
          {field('lines')}
        </section>
        <section class="card stack pane" aria-label={t('bo.prod.groups')}>
          <h2>{t('bo.prod.groups')}</h2>
          <p class="muted">{t('bo.prod.groupsHint')}</p>
          {field('groups')}
        </section>
        <FormErrors form={f} />
        {saved && !f.dirty && <Banner kind="ok">{t('bo.prod.saved')}</Banner>}
        <div class="row bo-sticky">
          <Button variant="primary" size="lg" type="submit" busy={f.busy}>{page ? t('bo.prod.save') : t('bo.prod.create')}</Button>
        </div>
      </form>

      {page && (
        <section class="card stack pane" aria-label={t('bo.prod.costing')}>
          <h2>{t('bo.prod.costing')}</h2>
          <p class="muted">{t('bo.prod.costingHint')}</p>
          <RecordTable
            label={t('bo.prod.costing')}
            rows={page.costing}
            rowKey={(c) => c.sizeId}
            columns={[
              { label: t('bo.prod.size'), cell: (c) => c.name || '—' },
              ...costColumns<ProductPage['costing'][number]>().slice(0, 1),
              { label: t('bo.prod.netPrice'), cell: (c) => money(c.netPriceCents), end: true, nowrap: true },
              ...costColumns<ProductPage['costing'][number]>().slice(1),
            ]}
          />
        </section>
      )}

      {product && (
        <section class="card stack pane" aria-label={t('bo.prod.photo')}>
          <h2>{t('bo.prod.photo')}</h2>
          {product.photoUrl ? (
            <div class="row">
              <figure class="stack">
                <Photo url={product.photoUrl} alt={t('bo.prod.photoOf', { name: product.name })} />
                <figcaption class="muted">{t('bo.prod.photoFull')}</figcaption>
              </figure>
              <figure class="stack">
                <Photo url={product.photoUrl} thumb alt={t('bo.prod.thumbOf', { name: product.name })} />
                <figcaption class="muted">{t('bo.prod.photoThumb')}</figcaption>
              </figure>
            </div>
          ) : (
            <p class="muted">{t('bo.prod.noPhoto')}</p>
          )}
          <div class="row">
            <label class="btn">
              {product.photoUrl ? t('bo.prod.replacePhoto') : t('bo.prod.uploadPhoto')}
              <input ref={fileRef} type="file" accept="image/jpeg,image/png,image/webp" class="sr-only" onChange={async (e) => {
                const file = (e.target as HTMLInputElement).files?.[0];
                if (!file) return;
                const r = await act(() => bo.setPhoto(product.id, file));
                if (r && page) setPage({ ...page, product: r });
                if (fileRef.current) fileRef.current.value = '';
              }} />
            </label>
            {product.photoUrl && (
              <ConfirmButton label={t('bo.prod.removePhoto')} question={t('bo.prod.removePhotoQ')} onConfirm={async () => {
                const r = await act(() => bo.removePhoto(product.id));
                if (r && page) setPage({ ...page, product: r });
              }} />
            )}
          </div>
          {error && error.status === 413 && <p class="muted">{errorText(error)}</p>}
        </section>
      )}
    </Page>
  );
}
