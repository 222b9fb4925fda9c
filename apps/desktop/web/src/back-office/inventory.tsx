// Inventory: ingredients and their categories, purchases, counts, waste, the
// movement history paged by time, and the stock settings.
import { amountText, can, dateTime, formats, money, numberText, parseDecimal, t, toAppError, useLive, type AppError } from '../app';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { Banner, Button, Checkbox, SelectField, TextField } from '../ui';
import { bo, type Ingredient, type IngredientCategory, type InventorySettings, type Movement, type Unit } from './api';
import { ConfirmButton, ErrorNote, FormError, Loading, Page, mulDiv, qty, useAction, useData, useForm, TabRow } from './kit';

type Tab = 'ingredients' | 'purchase' | 'count' | 'waste' | 'movements' | 'categories' | 'settings';
const TABS: Tab[] = ['ingredients', 'purchase', 'count', 'waste', 'movements', 'categories', 'settings'];

// Costs are kept per base unit in millionths of a cent; people think per kg, per litre or per piece.
const PER: Record<Unit, number> = { g: 1000, ml: 1000, pc: 1 };
export const costPer = (i: { costMicrocents: number; baseUnit: Unit }) => mulDiv(i.costMicrocents, PER[i.baseUnit], 1_000_000);
const costUnit = (u: Unit) => t(`bo.inv.per.${u}`);

export function InventoryScreen() {
  const [tab, setTab] = useState<Tab>('ingredients');
  const data = useData(async () => {
    const [ingredients, categories] = await Promise.all([bo.ingredients(), bo.ingredientCategories()]);
    return { ingredients, categories };
  });
  useLive(['inventory'], () => void data.reload());
  return (
    <Page title={t('bo.inv.title')}>
      <TabRow label={t('bo.inv.title')} tabs={TABS} current={tab} onPick={setTab} text={(x) => t(`bo.inv.tab.${x}`)} />
      <Loading of={data}>
        {(d) => {
          const reload = data.reload;
          switch (tab) {
            case 'ingredients': return <Ingredients list={d.ingredients} categories={d.categories} reload={reload} />;
            case 'purchase': return <Movements kind="purchase" list={d.ingredients} reload={reload} />;
            case 'count': return <Movements kind="count" list={d.ingredients} reload={reload} />;
            case 'waste': return <Movements kind="waste" list={d.ingredients} reload={reload} />;
            case 'movements': return <History list={d.ingredients} />;
            case 'categories': return <Categories list={d.categories} reload={reload} />;
            default: return <Settings />;
          }
        }}
      </Loading>
    </Page>
  );
}

function Ingredients({ list, categories, reload }: { list: Ingredient[]; categories: IngredientCategory[]; reload: () => Promise<void> }) {
  const [q, setQ] = useState('');
  const [editing, setEditing] = useState<Ingredient | 'new' | null>(null);
  const [error, setError] = useState<AppError | null>(null);
  const act = useAction(setError);
  const shown = useMemo(() => {
    const s = q.trim().toLowerCase();
    return s ? list.filter((i) => i.name.toLowerCase().includes(s)) : list;
  }, [list, q]);
  const cat = (id: string | null) => categories.find((c) => c.id === id)?.name ?? t('bo.inv.uncategorized');
  return (
    <section class="card stack bo-pane" aria-label={t('bo.inv.tab.ingredients')}>
      <div class="row spread">
        <h2>{t('bo.inv.tab.ingredients')}</h2>
        <div class="row">
          <input class="input bo-search" type="search" value={q} placeholder={t('bo.search')} aria-label={t('bo.inv.search')} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
          <Button variant="primary" onClick={() => setEditing('new')}>{t('bo.inv.new')}</Button>
        </div>
      </div>
      <ErrorNote error={error} />
      {editing && <IngredientForm ingredient={editing === 'new' ? null : editing} categories={categories} onDone={async () => { setEditing(null); await reload(); }} />}
      {list.length === 0 && <p class="muted">{t('bo.inv.none')}</p>}
      <table class="bo-table">
        <thead>
          <tr>
            <th scope="col">{t('bo.name')}</th>
            <th scope="col">{t('bo.inv.category')}</th>
            <th scope="col">{t('bo.inv.onHand')}</th>
            <th scope="col">{t('bo.inv.low')}</th>
            <th scope="col">{t('bo.inv.cost')}</th>
            <th scope="col"><span class="sr-only">{t('bo.actions')}</span></th>
          </tr>
        </thead>
        <tbody>
          {shown.map((i) => {
            const low = i.lowStockMilli !== null && i.onHandMilli <= i.lowStockMilli;
            return (
              <tr key={i.id} class="bo-tr" data-low={low ? 'true' : undefined}>
                <td>{i.name}</td>
                <td>{cat(i.categoryId)}</td>
                <td>{qty(i.onHandMilli, i.baseUnit)} {low && <span class="bo-tag bo-tag-warn">{t('bo.inv.isLow')}</span>}</td>
                <td>{qty(i.lowStockMilli, i.baseUnit)}</td>
                <td>{money(costPer(i))} {costUnit(i.baseUnit)}</td>
                <td class="bo-actions">
                  <Button variant="ghost" aria-label={t('bo.editNamed', { name: i.name })} onClick={() => setEditing(i)}>{t('bo.edit')}</Button>
                  <ConfirmButton label={t('bo.archive')} question={t('bo.inv.archiveQ', { name: i.name })} onConfirm={async () => {
                    await act(() => bo.archiveIngredient(i.id));
                    await reload();
                  }} />
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </section>
  );
}

const POLICIES = ['', 'allow_negative', 'warn', 'block'] as const;

function IngredientForm({ ingredient, categories, onDone }: { ingredient: Ingredient | null; categories: IngredientCategory[]; onDone: () => void }) {
  const digits = formats.value.currencyDigits;
  const f = useForm({
    name: ingredient?.name ?? '',
    baseUnit: (ingredient?.baseUnit ?? 'g') as Unit,
    categoryId: ingredient?.categoryId ?? '',
    low: ingredient?.lowStockMilli != null ? numberText(ingredient.lowStockMilli, 3) : '',
    cost: ingredient ? amountText(costPer(ingredient)) : '',
    initial: '',
    purchaseUnit: ingredient?.purchaseUnit ?? '',
    factor: ingredient?.purchaseFactorMilli != null ? numberText(ingredient.purchaseFactorMilli, 3) : '',
    auto86: ingredient?.auto86 === null || ingredient?.auto86 === undefined ? '' : String(ingredient.auto86),
    stockPolicy: ingredient?.stockPolicy ?? '',
  });
  const [bad, setBad] = useState<Record<string, string>>({});
  const fe = (k: string) => bad[k] ?? f.err(k);
  const save = async () => {
    const b: Record<string, string> = {};
    const dec = (text: string, k: string, dig: number): number | null => {
      if (text.trim() === '') return null;
      const v = parseDecimal(text, dig);
      if (v === null) b[k] = t('bo.badNumber');
      return v;
    };
    const low = dec(f.v.low, 'lowStockMilli', 3);
    const cost = dec(f.v.cost, 'costMicrocents', digits);
    const initial = dec(f.v.initial, 'initialStockMilli', 3);
    const factor = dec(f.v.factor, 'purchaseFactorMilli', 3);
    setBad(b);
    if (Object.keys(b).length) return;
    const costMicrocents = cost === null ? 0 : mulDiv(cost, 1_000_000, PER[f.v.baseUnit]);
    const body: Record<string, unknown> = {
      name: f.v.name,
      categoryId: f.v.categoryId || null,
      lowStockMilli: low,
      costMicrocents,
      purchaseUnit: f.v.purchaseUnit.trim() || null,
      purchaseFactorMilli: factor,
      auto86: f.v.auto86 === '' ? null : f.v.auto86 === 'true',
      stockPolicy: f.v.stockPolicy || null,
    };
    if (!ingredient) {
      body.baseUnit = f.v.baseUnit;
      body.initialStockMilli = initial ?? 0;
    }
    const r = await f.submit((key) => (ingredient ? bo.updateIngredient(ingredient.id, body) : bo.createIngredient(body, key)), body);
    if (r) onDone();
  };
  return (
    <form class="stack bo-inset" aria-label={ingredient ? t('bo.editNamed', { name: ingredient.name }) : t('bo.inv.new')} onSubmit={(e) => { e.preventDefault(); void save(); }}>
      <div class="bo-grid">
        <TextField label={t('bo.name')} value={f.v.name} maxLength={60} onValue={(x) => f.set('name', x)} error={fe('name')} />
        {ingredient ? (
          <p class="field"><span class="field-label">{t('bo.inv.unit')}</span><span>{t(`bo.unit.${ingredient.baseUnit}`)}</span></p>
        ) : (
          <SelectField label={t('bo.inv.unit')} value={f.v.baseUnit} onValue={(x) => f.set('baseUnit', x as Unit)} error={fe('baseUnit')}
            options={(['g', 'ml', 'pc'] as const).map((u) => ({ value: u, label: t(`bo.unit.${u}`) }))} />
        )}
        <SelectField label={t('bo.inv.category')} value={f.v.categoryId} onValue={(x) => f.set('categoryId', x)} error={fe('categoryId')}
          options={[{ value: '', label: t('bo.inv.uncategorized') }, ...categories.map((c) => ({ value: c.id, label: c.name }))]} />
        <TextField label={t('bo.inv.costPer', { per: costUnit(f.v.baseUnit) })} inputMode="decimal" value={f.v.cost} onValue={(x) => f.set('cost', x)} error={fe('costMicrocents')} />
        <TextField label={t('bo.inv.lowIn', { unit: f.v.baseUnit })} inputMode="decimal" value={f.v.low} onValue={(x) => f.set('low', x)} error={fe('lowStockMilli')} />
        {!ingredient && <TextField label={t('bo.inv.initialIn', { unit: f.v.baseUnit })} inputMode="decimal" value={f.v.initial} onValue={(x) => f.set('initial', x)} error={fe('initialStockMilli')} />}
        <TextField label={t('bo.inv.purchaseUnit')} hint={t('bo.inv.purchaseUnitHint')} value={f.v.purchaseUnit} onValue={(x) => f.set('purchaseUnit', x)} error={fe('purchaseUnit')} />
        <TextField label={t('bo.inv.factor', { unit: f.v.baseUnit })} inputMode="decimal" value={f.v.factor} onValue={(x) => f.set('factor', x)} error={fe('purchaseFactorMilli')} />
        <SelectField label={t('bo.inv.auto86')} value={f.v.auto86} onValue={(x) => f.set('auto86', x)} error={fe('auto86')}
          options={[{ value: '', label: t('bo.inv.followSettings') }, { value: 'true', label: t('bo.on') }, { value: 'false', label: t('bo.off') }]} />
        <SelectField label={t('bo.inv.policy')} value={f.v.stockPolicy} onValue={(x) => f.set('stockPolicy', x)} error={fe('stockPolicy')}
          options={POLICIES.map((p) => ({ value: p, label: p ? t(`bo.inv.policy.${p}`) : t('bo.inv.followSettings') }))} />
      </div>
      <FormError form={f} shown={['name', 'baseUnit', 'categoryId', 'costMicrocents', 'lowStockMilli', 'initialStockMilli', 'purchaseUnit', 'purchaseFactorMilli', 'auto86', 'stockPolicy']} />
      <div class="row">
        <Button variant="primary" type="submit" busy={f.busy}>{t('bo.save')}</Button>
        <Button variant="ghost" onClick={onDone}>{t('bo.cancel')}</Button>
      </div>
    </form>
  );
}

interface LineDraft { ingredientId: string; qty: string; inPurchaseUnit: boolean; cost: string }

function Movements({ kind, list, reload }: { kind: 'purchase' | 'count' | 'waste'; list: Ingredient[]; reload: () => Promise<void> }) {
  const digits = formats.value.currencyDigits;
  const blank = (): LineDraft => ({ ingredientId: '', qty: '', inPurchaseUnit: false, cost: '' });
  const f = useForm({ lines: [blank()], note: '' });
  const [bad, setBad] = useState<Record<string, string>>({});
  const [done, setDone] = useState<Ingredient[] | null>(null);
  const byId = (id: string) => list.find((i) => i.id === id);
  const setLine = (i: number, patch: Partial<LineDraft>) => f.set('lines', f.v.lines.map((l, j) => (j === i ? { ...l, ...patch } : l)));
  const save = async () => {
    const b: Record<string, string> = {};
    const lines = f.v.lines.map((l, i) => {
      const ing = byId(l.ingredientId);
      if (!ing) b[`lines.${i}.ingredientId`] = t('bo.inv.pick');
      let milli = parseDecimal(l.qty, 3);
      if (milli === null || (kind !== 'count' && milli === 0)) {
        b[`lines.${i}.qty`] = t('bo.badNumber');
        milli = 0;
      }
      if (ing && l.inPurchaseUnit && ing.purchaseFactorMilli) milli = mulDiv(milli, ing.purchaseFactorMilli, 1000);
      const cost = l.cost.trim() === '' ? null : parseDecimal(l.cost, digits);
      if (l.cost.trim() !== '' && cost === null) b[`lines.${i}.totalCostCents`] = t('bo.badNumber');
      if (kind === 'purchase') return { ingredientId: l.ingredientId, qtyMilli: milli, totalCostCents: cost };
      if (kind === 'count') return { ingredientId: l.ingredientId, countedMilli: milli };
      return { ingredientId: l.ingredientId, qtyMilli: milli };
    });
    if (kind === 'waste' && !f.v.note.trim()) b.reason = t('bo.inv.reasonNeeded');
    setBad(b);
    if (Object.keys(b).length) return;
    const note = f.v.note.trim() || null;
    const body = kind === 'waste' ? { lines, reason: f.v.note } : { lines, note };
    const r = await f.submit((key) =>
      kind === 'purchase' ? bo.purchase(body as Parameters<typeof bo.purchase>[0], key)
        : kind === 'count' ? bo.count(body as Parameters<typeof bo.count>[0], key)
          : bo.waste(body as Parameters<typeof bo.waste>[0], key), body);
    if (r) {
      setDone(r);
      f.setAll({ lines: [blank()], note: '' });
      await reload();
    }
  };
  const fe = (k: string) => bad[k] ?? f.err(k);
  const title = t(`bo.inv.tab.${kind}`);
  return (
    <form class="card stack bo-pane" aria-label={title} onSubmit={(e) => { e.preventDefault(); void save(); }}>
      <h2>{title}</h2>
      <p class="muted">{t(`bo.inv.${kind}Hint`)}</p>
      {f.v.lines.map((l, i) => {
        const ing = byId(l.ingredientId);
        return (
          <div key={i} class="row bo-line" role="group" aria-label={t('bo.inv.lineN', { n: i + 1 })}>
            <SelectField label={t('bo.inv.ingredientN', { n: i + 1 })} value={l.ingredientId} onValue={(x) => setLine(i, { ingredientId: x, inPurchaseUnit: false })} error={fe(`lines.${i}.ingredientId`) ?? fe(`lines.${i}`)}
              options={[{ value: '', label: t('bo.inv.pick') }, ...list.map((x) => ({ value: x.id, label: `${x.name} (${qty(x.onHandMilli, x.baseUnit)})` }))]} />
            <TextField label={kind === 'count' ? t('bo.inv.countedN', { n: i + 1 }) : t('bo.inv.qtyN', { n: i + 1 })} inputMode="decimal" value={l.qty} onValue={(x) => setLine(i, { qty: x })} error={fe(`lines.${i}.qty`) ?? fe(`lines.${i}.qtyMilli`) ?? fe(`lines.${i}.countedMilli`)} />
            {ing && kind === 'purchase' && ing.purchaseUnit && ing.purchaseFactorMilli ? (
              <SelectField label={t('bo.inv.unitN', { n: i + 1 })} value={l.inPurchaseUnit ? 'p' : 'b'} onValue={(x) => setLine(i, { inPurchaseUnit: x === 'p' })}
                options={[{ value: 'b', label: ing.baseUnit }, { value: 'p', label: `${ing.purchaseUnit} (${qty(ing.purchaseFactorMilli, ing.baseUnit)})` }]} />
            ) : (
              <span class="muted">{ing?.baseUnit ?? ''}</span>
            )}
            {kind === 'purchase' && <TextField label={t('bo.inv.paidN', { n: i + 1 })} inputMode="decimal" value={l.cost} onValue={(x) => setLine(i, { cost: x })} error={fe(`lines.${i}.totalCostCents`)} />}
            {f.v.lines.length > 1 && <Button variant="ghost" aria-label={t('bo.inv.removeLine', { n: i + 1 })} onClick={() => f.set('lines', f.v.lines.filter((_, j) => j !== i))}>{t('bo.remove')}</Button>}
          </div>
        );
      })}
      <div><Button onClick={() => f.set('lines', [...f.v.lines, blank()])}>{t('bo.inv.addLine')}</Button></div>
      <TextField label={kind === 'waste' ? t('bo.inv.reason') : t('bo.inv.note')} value={f.v.note} onValue={(x) => f.set('note', x)} error={fe('reason') ?? fe('note')} />
      <FormError form={f} shown={['lines', 'reason', 'note']} />
      {done && (
        <Banner kind="ok">
          {t('bo.inv.recorded')} {done.map((i) => `${i.name}: ${qty(i.onHandMilli, i.baseUnit)}`).join(' · ')}
        </Banner>
      )}
      <div><Button variant="primary" type="submit" busy={f.busy}>{t(`bo.inv.record.${kind}`)}</Button></div>
    </form>
  );
}

function History({ list }: { list: Ingredient[] }) {
  const [ingredientId, setIngredientId] = useState('');
  const [rows, setRows] = useState<Movement[]>([]);
  const [more, setMore] = useState(false);
  const [error, setError] = useState<AppError | null>(null);
  const [busy, setBusy] = useState(false);
  const load = async (before?: number, filter = ingredientId) => {
    setBusy(true);
    setError(null);
    try {
      const page = await bo.movements({ before, ingredientId: filter || undefined, limit: 50 });
      setRows((old) => (before ? [...old, ...page] : page));
      setMore(page.length === 50);
    } catch (e) {
      setError(toAppError(e));
    } finally {
      setBusy(false);
    }
  };
  useEffect(() => {
    void load();
  }, []);
  return (
    <section class="card stack bo-pane" aria-label={t('bo.inv.tab.movements')}>
      <div class="row spread">
        <h2>{t('bo.inv.tab.movements')}</h2>
        <SelectField label={t('bo.inv.filter')} value={ingredientId} onValue={(x) => { setIngredientId(x); void load(undefined, x); }}
          options={[{ value: '', label: t('bo.inv.all') }, ...list.map((i) => ({ value: i.id, label: i.name }))]} />
      </div>
      <ErrorNote error={error} />
      {rows.length === 0 && !busy && <p class="muted">{t('bo.inv.noMovements')}</p>}
      <table class="bo-table">
        <thead>
          <tr>
            <th scope="col">{t('bo.when')}</th>
            <th scope="col">{t('bo.inv.ingredient')}</th>
            <th scope="col">{t('bo.inv.change')}</th>
            <th scope="col">{t('bo.inv.why')}</th>
            <th scope="col">{t('bo.who')}</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((m) => (
            <tr key={m.id} class="bo-tr">
              <td>{dateTime(m.createdAt)}</td>
              <td>{m.ingredientName}</td>
              <td class={m.deltaMilli < 0 ? 'bo-neg' : 'bo-pos'}>{m.deltaMilli > 0 ? '+' : ''}{qty(m.deltaMilli, m.baseUnit)}</td>
              <td>{t(`bo.inv.reason.${m.reason}`)}{m.note ? ` · ${m.note}` : ''}</td>
              <td>{m.staffName ?? '—'}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {more && <div><Button busy={busy} onClick={() => load(rows[rows.length - 1]?.createdAt)}>{t('bo.loadMore')}</Button></div>}
    </section>
  );
}

function Categories({ list, reload }: { list: IngredientCategory[]; reload: () => Promise<void> }) {
  const f = useForm({ name: '' });
  const [error, setError] = useState<AppError | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  const act = useAction(setError);
  return (
    <section class="card stack bo-pane" aria-label={t('bo.inv.tab.categories')}>
      <h2>{t('bo.inv.tab.categories')}</h2>
      <ErrorNote error={error} />
      <form class="row" aria-label={t('bo.inv.newCategory')} onSubmit={async (e) => {
        e.preventDefault();
        const r = await f.submit((key) => bo.createIngredientCategory({ name: f.v.name }, key));
        if (r) {
          f.setAll({ name: '' });
          await reload();
        }
      }}>
        <TextField label={t('bo.inv.newCategory')} value={f.v.name} onValue={(x) => f.set('name', x)} error={f.err('name')} />
        <Button type="submit" variant="primary" busy={f.busy}>{t('bo.add')}</Button>
      </form>
      <FormError form={f} shown={['name']} />
      <ul class="bo-list">
        {list.map((c) => (
          <li key={c.id} class="bo-row">
            {renaming?.id === c.id ? (
              <form class="row grow" onSubmit={async (e) => {
                e.preventDefault();
                const r = await act(() => bo.updateIngredientCategory(c.id, { name: renaming.name }));
                if (r) {
                  setRenaming(null);
                  await reload();
                }
              }}>
                <input class="input grow" value={renaming.name} aria-label={t('bo.renameNamed', { name: c.name })} onInput={(e) => setRenaming({ id: c.id, name: (e.target as HTMLInputElement).value })} />
                <Button type="submit" variant="primary">{t('bo.save')}</Button>
              </form>
            ) : (
              <span class="grow">{c.name}</span>
            )}
            <Button variant="ghost" aria-label={t('bo.renameNamed', { name: c.name })} onClick={() => setRenaming({ id: c.id, name: c.name })}>{t('bo.rename')}</Button>
            <ConfirmButton label={t('bo.archive')} question={t('bo.inv.archiveCatQ', { name: c.name })} onConfirm={async () => {
              await act(() => bo.archiveIngredientCategory(c.id));
              await reload();
            }} />
          </li>
        ))}
      </ul>
    </section>
  );
}

function Settings() {
  const data = useData(bo.inventorySettings);
  return <Loading of={data}>{(s) => <SettingsForm key={JSON.stringify(s)} settings={s} />}</Loading>;
}

function SettingsForm({ settings }: { settings: InventorySettings }) {
  const editable = can('manage_settings');
  const f = useForm<InventorySettings>(settings);
  const [saved, setSaved] = useState(false);
  const choice = <K extends keyof InventorySettings>(k: K, values: readonly string[]) => (
    <SelectField label={t(`bo.inv.set.${String(k)}`)} value={String(f.v[k])} onValue={(x) => editable && f.set(k, x as InventorySettings[K])} error={f.err(String(k))}
      options={values.map((v) => ({ value: v, label: t(`bo.inv.set.${String(k)}.${v}`) }))} />
  );
  return (
    <form class="card stack bo-pane" aria-label={t('bo.inv.tab.settings')} onSubmit={async (e) => {
      e.preventDefault();
      setSaved(false);
      const r = await f.submit(() => bo.updateInventorySettings(f.v));
      if (r) setSaved(true);
    }}>
      <h2>{t('bo.inv.tab.settings')}</h2>
      {!editable && <Banner kind="info">{t('bo.inv.settingsOwner')}</Banner>}
      <Checkbox label={t('bo.inv.set.enabled')} checked={f.v.enabled} onValue={(x) => editable && f.set('enabled', x)} />
      <div class="bo-grid">
        {choice('deductOn', ['sent', 'paid'])}
        {choice('stockPolicy', ['allow_negative', 'warn', 'block'])}
        {choice('voidMadeDefault', ['ask', 'waste', 'return'])}
      </div>
      <Checkbox label={t('bo.inv.set.auto86')} checked={f.v.auto86} onValue={(x) => editable && f.set('auto86', x)} />
      <Checkbox label={t('bo.inv.set.lowStockAlerts')} checked={f.v.lowStockAlerts} onValue={(x) => editable && f.set('lowStockAlerts', x)} />
      <FormError form={f} />
      {saved && <Banner kind="ok">{t('bo.saved')}</Banner>}
      {editable && <div><Button variant="primary" type="submit" busy={f.busy}>{t('bo.save')}</Button></div>}
    </form>
  );
}
