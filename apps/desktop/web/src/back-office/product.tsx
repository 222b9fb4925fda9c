// The product page: fields, sizes with their prices, the recipe, choice
// groups, extras, the hub's costing per size, the photo and availability.
import { amountText, errorText, formats, money, navigate, numberText, parseDecimal, t, menuData, useLoad, useMenu, type AppError } from '../app';
import { useRef, useState } from 'preact/hooks';
import { Banner, Button, Checkbox, SelectField, TextField } from '../ui';
import { bo, type Ingredient, type Menu, type ProductPage, type ProductPageInput } from './api';
import { ConfirmButton, ErrorNote, FormError, Loading, Page, parseWhole, pct, useAction, useForm } from './kit';
import { Photo } from './menu';
import { kept_drafts, nameTaken } from './form';
import { RecordTable, costColumns } from './table';

interface SizeDraft { id?: string; name: string; price: string }
interface LineDraft {
  id?: string; ingredientId: string; qtys: string[]; removable: boolean; extraAllowed: boolean;
  extraPrice: string; extraQty: string;
}
interface OptionDraft {
  id?: string; label: string; ingredientId: string; qtys: string[]; priceDelta: string; isDefault: boolean;
  extraAllowed: boolean; extraPrice: string; extraQty: string;
}
interface GroupDraft { id?: string; name: string; min: string; max: string; free: string; options: OptionDraft[] }
export interface Draft {
  name: string; categoryId: string; taxRateId: string; stationId: string; sku: string; barcode: string;
  description: string; prepNotes: string; sizes: SizeDraft[]; lines: LineDraft[]; groups: GroupDraft[];
}

const money2 = amountText;
const q3 = (m: number) => numberText(m, 3);

export function draftOf(page: ProductPage): Draft {
  const p = page.product;
  const r = page.recipe;
  const price = (sizeId: string) => page.costing.find((c) => c.sizeId === sizeId)?.priceCents ?? 0;
  return {
    name: p.name, categoryId: p.categoryId, taxRateId: p.taxRateId ?? '', stationId: p.stationId ?? '',
    sku: p.sku ?? '', barcode: p.barcode ?? '', description: p.description ?? '', prepNotes: r.prepNotes ?? '',
    sizes: r.sizes.map((s) => ({ id: s.id, name: s.name, price: money2(price(s.id)) })),
    lines: r.lines.map((l) => ({
      id: l.id, ingredientId: l.ingredientId, qtys: l.qtys.map(q3), removable: l.removable,
      extraAllowed: l.extraAllowed, extraPrice: money2(l.extraPriceCents), extraQty: q3(l.extraQtyMilli),
    })),
    groups: r.groups.map((g) => ({
      id: g.id, name: g.name, min: String(g.minSelect), max: g.maxSelect === null ? '' : String(g.maxSelect),
      free: String(g.freeCount),
      options: g.options.map((o) => ({
        id: o.id, label: o.label ?? '', ingredientId: o.ingredientId ?? '', qtys: o.qtys.map(q3),
        priceDelta: money2(o.priceDeltaCents), isDefault: o.isDefault, extraAllowed: o.extraAllowed,
        extraPrice: money2(o.extraPriceCents), extraQty: q3(o.extraQtyMilli),
      })),
    })),
  };
}

export function emptyDraft(categoryId: string, sizes = 1, taxRateId = ''): Draft {
  return {
    name: '', categoryId, taxRateId, stationId: '', sku: '', barcode: '', description: '', prepNotes: '',
    sizes: Array.from({ length: sizes }, () => ({ name: '', price: '' })), lines: [], groups: [],
  };
}

/** What was typed, as the hub's page input; the local number errors by field. */
export function inputOf(d: Draft): { input: ProductPageInput; bad: Record<string, string> } {
  const bad: Record<string, string> = {};
  const digits = formats.value.currencyDigits;
  const num = (text: string, field: string, dig: number, empty: number | null = 0, signed = false): number => {
    if (text.trim() === '' && empty !== null) return empty;
    const v = parseDecimal(text, dig, signed);
    if (v === null) {
      bad[field] = !signed && /^\s*[-\u2212]/.test(text) ? t('bo.f.negative') : t('bo.badNumber');
      return 0;
    }
    return v;
  };
  const int = (text: string, field: string, empty: number | null): number | null => {
    if (text.trim() === '') return empty;
    const v = parseWhole(text);
    if (v === null) bad[field] = /^\s*[-\u2212]/.test(text) ? t('bo.f.negative') : t('bo.badWhole');
    return v ?? 0;
  };
  const name = d.name.trim();
  if (name === '') bad.name = t('field.required');
  else if ([...name].length > NAME_MAX) bad.name = t('bo.f.tooLong', { n: NAME_MAX, has: [...name].length });
  const opt = (s: string) => (s.trim() === '' ? null : s);
  const input: ProductPageInput = {
    name: d.name,
    categoryId: d.categoryId,
    taxRateId: opt(d.taxRateId),
    stationId: opt(d.stationId),
    sku: opt(d.sku),
    barcode: opt(d.barcode),
    description: opt(d.description),
    prepNotes: opt(d.prepNotes),
    sizes: d.sizes.map((s) => ({ ...(s.id ? { id: s.id } : {}), ...(s.name.trim() ? { name: s.name } : {}) })),
    pricesCents: d.sizes.map((s, i) => num(s.price, `sizes.${i}.price`, digits, null)),
    lines: d.lines.map((l, i) => ({
      ...(l.id ? { id: l.id } : {}),
      ingredientId: l.ingredientId,
      qtys: l.qtys.map((q, j) => num(q, `lines.${i}.qtys.${j}`, 3)),
      removable: l.removable,
      extraAllowed: l.extraAllowed,
      extraPriceCents: num(l.extraPrice, `lines.${i}.extraPriceCents`, digits),
      extraQtyMilli: num(l.extraQty, `lines.${i}.extraQtyMilli`, 3),
    })),
    groups: d.groups.map((g, i) => ({
      ...(g.id ? { id: g.id } : {}),
      name: g.name,
      minSelect: int(g.min, `groups.${i}.minSelect`, 0) ?? 0,
      maxSelect: int(g.max, `groups.${i}.maxSelect`, null),
      freeCount: int(g.free, `groups.${i}.freeCount`, 0) ?? 0,
      options: g.options.map((o, j) => ({
        ...(o.id ? { id: o.id } : {}),
        label: opt(o.label),
        ingredientId: opt(o.ingredientId),
        qtys: o.ingredientId ? o.qtys.map((q, k) => num(q, `groups.${i}.options.${j}.qtys.${k}`, 3)) : [],
        priceDeltaCents: num(o.priceDelta, `groups.${i}.options.${j}.priceDeltaCents`, digits, 0, true),
        isDefault: o.isDefault,
        extraAllowed: o.extraAllowed,
        extraPriceCents: num(o.extraPrice, `groups.${i}.options.${j}.extraPriceCents`, digits),
        extraQtyMilli: o.ingredientId ? num(o.extraQty, `groups.${i}.options.${j}.extraQtyMilli`, 3) : 0,
      })),
    })),
  };
  return { input, bad };
}

// A page just created moves to its own address without being read again,
// and its editor stays the one that was typed in (a photo chosen meanwhile lands in it).
let created: ProductPage | null = null;
const editorOf = new Map<string, string>();
const NAME_MAX = 60;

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
          {(d) => <Editor key={editorOf.get(d.page?.product.id ?? '') ?? d.page?.product.id ?? 'new'} menu={m} ingredients={d.ingredients} page={d.page} categoryId={categoryId} justSaved={d.fresh} />}
        </Loading>
      )}
    </Loading>
  );
}

function Editor({ menu, ingredients, page: first, categoryId, justSaved }: { menu: Menu; ingredients: Ingredient[]; page: ProductPage | null; categoryId: string; justSaved: boolean }) {
  const [page, setPage] = useState(first);
  const [draftKey, setDraftKey] = useState(`product:${first?.product.id ?? `new:${categoryId}`}`);
  const fresh = () =>
    first ? draftOf(first) : emptyDraft(categoryId || menu.categories[0]?.id || '', 1, menu.taxRates.find((r) => r.isDefault)?.id ?? '');
  const [restored, setRestored] = useState(() => kept_drafts.has(draftKey));
  const f = useForm<Draft>(() => (kept_drafts.get(draftKey) as Draft | undefined) ?? fresh());
  const [bad, setBad] = useState<Record<string, string>>({});
  const [saved, setSaved] = useState(justSaved);
  const [error, setError] = useState<AppError | null>(null);
  const act = useAction(setError);
  const d = f.v;
  const up = (patch: Partial<Draft>) => {
    setSaved(false);
    // An error belongs to what was typed: a change of its part takes it away.
    const parts = Object.keys(patch);
    const mine = (k: string) => parts.some((p) => k === p || k.startsWith(`${p}.`));
    if (Object.keys(bad).some(mine)) setBad(Object.fromEntries(Object.entries(bad).filter(([k]) => !mine(k))));
    f.forget(parts);
    const next = { ...d, ...patch };
    // What was typed outlives the page until it is saved or thrown away.
    kept_drafts.set(draftKey, next);
    f.setAll(next);
  };
  const nameTakenNow = d.name.trim() !== '' && d.name !== (page?.product.name ?? '') &&
    nameTaken(menu.products.map((p) => p.name), page?.product.name)(d.name);
  const fe = (field: string) => bad[field] ?? f.err(field);
  const unit = (ingredientId: string) => ingredients.find((i) => i.id === ingredientId)?.baseUnit ?? '';
  const sizeLabel = (i: number) => d.sizes[i]?.name.trim() || (d.sizes.length === 1 ? t('bo.prod.qty') : t('bo.prod.sizeN', { n: i + 1 }));

  const save = async () => {
    const { input, bad: b } = inputOf(d);
    setBad(b);
    if (Object.keys(b).length) return;
    const r = await f.submit(() => (page ? bo.saveProductPage(page.product.id, input) : bo.createProductPage(input)), input);
    if (r) {
      void menuData.refresh();
      kept_drafts.delete(draftKey);
      setRestored(false);
      setPage(r);
      f.setAll(draftOf(r));
      setSaved(true);
      if (!page) {
        created = r;
        editorOf.set(r.product.id, 'new');
        setDraftKey(`product:${r.product.id}`);
        navigate(`office/menu/product/${encodeURIComponent(r.product.id)}`, true);
      }
    }
  };

  const addSize = () => up({
    sizes: [...d.sizes, { name: '', price: '' }],
    lines: d.lines.map((l) => ({ ...l, qtys: [...l.qtys, l.qtys[l.qtys.length - 1] ?? ''] })),
    groups: d.groups.map((g) => ({ ...g, options: g.options.map((o) => ({ ...o, qtys: [...o.qtys, o.qtys[o.qtys.length - 1] ?? ''] })) })),
  });
  const removeSize = (i: number) => up({
    sizes: d.sizes.filter((_, j) => j !== i),
    lines: d.lines.map((l) => ({ ...l, qtys: l.qtys.filter((_, j) => j !== i) })),
    groups: d.groups.map((g) => ({ ...g, options: g.options.map((o) => ({ ...o, qtys: o.qtys.filter((_, j) => j !== i) })) })),
  });
  const setSize = (i: number, patch: Partial<SizeDraft>) => up({ sizes: d.sizes.map((s, j) => (j === i ? { ...s, ...patch } : s)) });
  const setLine = (i: number, patch: Partial<LineDraft>) => up({ lines: d.lines.map((l, j) => (j === i ? { ...l, ...patch } : l)) });
  const setGroup = (i: number, patch: Partial<GroupDraft>) => up({ groups: d.groups.map((g, j) => (j === i ? { ...g, ...patch } : g)) });
  const setOption = (gi: number, oi: number, patch: Partial<OptionDraft>) =>
    setGroup(gi, { options: d.groups[gi].options.map((o, j) => (j === oi ? { ...o, ...patch } : o)) });
  const blankQtys = () => d.sizes.map(() => '');
  const ingredientOptions = [{ value: '', label: t('bo.prod.pickIngredient') }, ...ingredients.map((i) => ({ value: i.id, label: `${i.name} (${i.baseUnit})` }))];

  const product = page?.product;
  const fileRef = useRef<HTMLInputElement>(null);
  const title = product ? product.name : t('bo.prod.new');
  const shownFields = ['name', 'categoryId', 'taxRateId', 'stationId', 'sku', 'barcode', 'description', 'prepNotes', 'sizes', 'pricesCents', 'lines', 'groups'];

  return (
    <Page
      title={title}
      actions={
        <>
          <Button variant="ghost" onClick={() => navigate(`office/menu?category=${encodeURIComponent(d.categoryId)}`)}>{t('bo.prod.back')}</Button>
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
      {restored && (
        <Banner kind="info">
          <span class="grow">{t('bo.f.restored')}</span>
          <Button variant="ghost" onClick={() => {
            kept_drafts.delete(draftKey);
            setRestored(false);
            setBad({});
            f.setAll(page ? draftOf(page) : fresh());
          }}>{t('bo.f.discard')}</Button>
        </Banner>
      )}
      <form class="stack" aria-label={title} onSubmit={(e) => { e.preventDefault(); void save(); }}>
        <section class="card stack bo-pane" aria-label={t('bo.prod.details')}>
          <h2>{t('bo.prod.details')}</h2>
          <div class="bo-grid">
            <div>
              <TextField label={t('bo.name')} value={d.name} onValue={(x) => up({ name: x })} error={fe('name')} />
              {nameTakenNow && !fe('name') && <p class="field-hint bo-taken" role="status">{t('bo.f.taken', { name: d.name.trim() })}</p>}
            </div>
            <SelectField label={t('bo.prod.category')} value={d.categoryId} onValue={(x) => up({ categoryId: x })} error={fe('categoryId')}
              options={menu.categories.map((c) => ({ value: c.id, label: c.name }))} />
            <SelectField label={t('bo.prod.tax')} value={d.taxRateId} onValue={(x) => up({ taxRateId: x })} error={fe('taxRateId')}
              options={[{ value: '', label: t('bo.prod.noTax') }, ...menu.taxRates.map((r) => ({ value: r.id, label: `${r.name} (${pct(r.rateBp)})` }))]} />
            <SelectField label={t('bo.prod.station')} value={d.stationId} onValue={(x) => up({ stationId: x })} error={fe('stationId')}
              options={[{ value: '', label: t('bo.prod.categoryStation') }, ...menu.stations.map((s) => ({ value: s.id, label: s.name }))]} />
            <TextField label={t('bo.prod.sku')} value={d.sku} onValue={(x) => up({ sku: x })} error={fe('sku')} />
            <TextField label={t('bo.prod.barcode')} value={d.barcode} onValue={(x) => up({ barcode: x })} error={fe('barcode')} />
          </div>
          <TextField label={t('bo.prod.description')} value={d.description} onValue={(x) => up({ description: x })} error={fe('description')} />
          <TextField label={t('bo.prod.prepNotes')} hint={t('bo.prod.prepNotesHint')} value={d.prepNotes} onValue={(x) => up({ prepNotes: x })} error={fe('prepNotes')} />
          {product && (
            <Checkbox label={t('bo.prod.availableNow')} checked={product.available} onValue={async (v) => {
              const r = await act(() => bo.updateProduct(product.id, { available: v }));
              if (r && page) setPage({ ...page, product: r });
            }} />
          )}
        </section>

        <section class="card stack bo-pane" aria-label={t('bo.prod.sizes')}>
          <div class="row spread">
            <h2>{t('bo.prod.sizes')}</h2>
            <Button onClick={addSize}>{t('bo.prod.addSize')}</Button>
          </div>
          <p class="muted">{t('bo.prod.sizesHint')}</p>
          {(fe('sizes') || fe('pricesCents')) && <span class="field-error" role="alert">{fe('sizes') ?? fe('pricesCents')}</span>}
          {d.sizes.map((s, i) => (
            <div class="row bo-line" key={i} role="group" aria-label={t('bo.prod.sizeN', { n: i + 1 })}>
              <TextField label={t('bo.prod.sizeName', { n: i + 1 })} value={s.name} onValue={(x) => setSize(i, { name: x })} error={fe(`sizes.${i}.name`) ?? fe(`sizes.${i}`)} />
              <TextField label={t('bo.prod.sizePrice', { n: i + 1 })} value={s.price} inputMode="decimal" onValue={(x) => setSize(i, { price: x })} error={fe(`sizes.${i}.price`) ?? fe(`pricesCents.${i}`)} />
              {d.sizes.length > 1 && <Button variant="ghost" aria-label={t('bo.prod.removeSize', { n: i + 1 })} onClick={() => removeSize(i)}>{t('bo.remove')}</Button>}
            </div>
          ))}
        </section>

        <section class="card stack bo-pane" aria-label={t('bo.prod.recipe')}>
          <div class="row spread">
            <h2>{t('bo.prod.recipe')}</h2>
            <Button disabled={!ingredients.length} onClick={() => up({ lines: [...d.lines, { ingredientId: '', qtys: blankQtys(), removable: true, extraAllowed: false, extraPrice: '', extraQty: '' }] })}>
              {t('bo.prod.addLine')}
            </Button>
          </div>
          {!ingredients.length && <p class="muted">{t('bo.prod.noIngredients')}</p>}
          {fe('lines') && !d.lines.some((_, i) => f.err(`lines.${i}`)) && <span class="field-error" role="alert">{fe('lines')}</span>}
          {d.lines.map((l, i) => (
            <div class="stack bo-inset" key={i} role="group" aria-label={t('bo.prod.lineN', { n: i + 1 })}>
              <div class="row bo-line">
                <SelectField label={t('bo.prod.ingredientN', { n: i + 1 })} value={l.ingredientId} options={ingredientOptions} onValue={(x) => setLine(i, { ingredientId: x })} error={fe(`lines.${i}.ingredientId`) ?? fe(`lines.${i}`)} />
                {l.qtys.map((q, j) => (
                  <TextField key={j} label={t('bo.prod.qtyIn', { size: sizeLabel(j), unit: unit(l.ingredientId) })} value={q} inputMode="decimal" onValue={(x) => setLine(i, { qtys: l.qtys.map((y, k) => (k === j ? x : y)) })} error={fe(`lines.${i}.qtys.${j}`)} />
                ))}
                <Button variant="ghost" aria-label={t('bo.prod.removeLine', { n: i + 1 })} onClick={() => up({ lines: d.lines.filter((_, k) => k !== i) })}>{t('bo.remove')}</Button>
              </div>
              <div class="row">
                <Checkbox label={t('bo.prod.removable')} checked={l.removable} onValue={(x) => setLine(i, { removable: x })} />
                <Checkbox label={t('bo.prod.extraAllowed')} checked={l.extraAllowed} onValue={(x) => setLine(i, { extraAllowed: x })} />
                {l.extraAllowed && (
                  <>
                    <TextField label={t('bo.prod.extraPrice')} value={l.extraPrice} inputMode="decimal" onValue={(x) => setLine(i, { extraPrice: x })} error={fe(`lines.${i}.extraPriceCents`)} />
                    <TextField label={t('bo.prod.extraQty', { unit: unit(l.ingredientId) })} value={l.extraQty} inputMode="decimal" onValue={(x) => setLine(i, { extraQty: x })} error={fe(`lines.${i}.extraQtyMilli`)} />
                  </>
                )}
                {page?.recipe.lines[i] && page.recipe.lines[i].id === l.id && (
                  <span class="muted">{t('bo.prod.lineCost', { cost: page.recipe.lines[i].costsCents.map((c) => money(c)).join(' / ') })}</span>
                )}
              </div>
            </div>
          ))}
        </section>

        <section class="card stack bo-pane" aria-label={t('bo.prod.groups')}>
          <div class="row spread">
            <h2>{t('bo.prod.groups')}</h2>
            <Button onClick={() => up({ groups: [...d.groups, { name: '', min: '0', max: '1', free: '0', options: [] }] })}>{t('bo.prod.addGroup')}</Button>
          </div>
          <p class="muted">{t('bo.prod.groupsHint')}</p>
          {d.groups.map((g, gi) => (
            <fieldset class="stack bo-inset" key={gi} aria-label={t('bo.prod.groupN', { n: gi + 1 })}>
              <legend class="field-label">{g.name || t('bo.prod.groupN', { n: gi + 1 })}</legend>
              <div class="row bo-line">
                <TextField label={t('bo.prod.groupName', { n: gi + 1 })} value={g.name} onValue={(x) => setGroup(gi, { name: x })} error={fe(`groups.${gi}.name`)} />
                <TextField label={t('bo.prod.min')} value={g.min} inputMode="numeric" onValue={(x) => setGroup(gi, { min: x })} error={fe(`groups.${gi}.minSelect`)} />
                <TextField label={t('bo.prod.max')} hint={t('bo.prod.maxHint')} value={g.max} inputMode="numeric" onValue={(x) => setGroup(gi, { max: x })} error={fe(`groups.${gi}.maxSelect`)} />
                <TextField label={t('bo.prod.free')} value={g.free} inputMode="numeric" onValue={(x) => setGroup(gi, { free: x })} error={fe(`groups.${gi}.freeCount`)} />
                <Button variant="ghost" aria-label={t('bo.prod.removeGroup', { n: gi + 1 })} onClick={() => up({ groups: d.groups.filter((_, k) => k !== gi) })}>{t('bo.remove')}</Button>
              </div>
              {fe(`groups.${gi}.options`) && <span class="field-error" role="alert">{fe(`groups.${gi}.options`)}</span>}
              {g.options.map((o, oi) => (
                <div class="row bo-line" key={oi} role="group" aria-label={t('bo.prod.optionN', { n: oi + 1 })}>
                  <TextField label={t('bo.prod.optionLabel', { n: oi + 1 })} value={o.label} onValue={(x) => setOption(gi, oi, { label: x })} error={fe(`groups.${gi}.options.${oi}.label`) ?? fe(`groups.${gi}.options.${oi}`)} />
                  <SelectField label={t('bo.prod.optionIngredient', { n: oi + 1 })} value={o.ingredientId} options={[{ value: '', label: t('bo.prod.noIngredient') }, ...ingredientOptions.slice(1)]} onValue={(x) => setOption(gi, oi, { ingredientId: x })} error={fe(`groups.${gi}.options.${oi}.ingredientId`)} />
                  {o.ingredientId && o.qtys.map((q, k) => (
                    <TextField key={k} label={t('bo.prod.qtyIn', { size: sizeLabel(k), unit: unit(o.ingredientId) })} value={q} inputMode="decimal" onValue={(x) => setOption(gi, oi, { qtys: o.qtys.map((y, j) => (j === k ? x : y)) })} error={fe(`groups.${gi}.options.${oi}.qtys.${k}`)} />
                  ))}
                  <TextField label={t('bo.prod.priceDelta')} value={o.priceDelta} inputMode="decimal" onValue={(x) => setOption(gi, oi, { priceDelta: x })} error={fe(`groups.${gi}.options.${oi}.priceDeltaCents`)} />
                  <Checkbox label={t('bo.prod.isDefault')} checked={o.isDefault} onValue={(x) => setOption(gi, oi, { isDefault: x })} />
                  <Button variant="ghost" aria-label={t('bo.prod.removeOption', { n: oi + 1 })} onClick={() => setGroup(gi, { options: g.options.filter((_, j) => j !== oi) })}>{t('bo.remove')}</Button>
                </div>
              ))}
              <div>
                <Button onClick={() => setGroup(gi, { options: [...g.options, { label: '', ingredientId: '', qtys: blankQtys(), priceDelta: '', isDefault: false, extraAllowed: false, extraPrice: '', extraQty: '' }] })}>
                  {t('bo.prod.addOption')}
                </Button>
              </div>
            </fieldset>
          ))}
        </section>

        {Object.keys(bad).length > 0 && <Banner kind="error">{t('bo.fixFields')}</Banner>}
        <FormError form={f} shown={shownFields} />
        {saved && <Banner kind="ok">{t('bo.prod.saved')}</Banner>}
        <div class="row bo-sticky">
          <Button variant="primary" size="lg" type="submit" busy={f.busy}>{page ? t('bo.prod.save') : t('bo.prod.create')}</Button>
        </div>
      </form>

      {page && (
        <section class="card stack bo-pane" aria-label={t('bo.prod.costing')}>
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
        <section class="card stack bo-pane" aria-label={t('bo.prod.photo')}>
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
