// Inventory: ingredients and their categories, purchases, counts, waste, the
// movement history paged by time, and the stock settings.
import { settingsData, useSettings, can, costPerMinor, costText, mulDiv, dateTime, formats, money, numberText, parseDecimal, t, useLive, useLoad, type AppError } from '../app';
import { useMemo, useState } from 'preact/hooks';
import { Banner, Button, SelectField, TextField, Name } from '../ui';
import { bo, type Ingredient, type IngredientCategory, type InventorySettings, type Unit } from './api';
import { ConfirmButton, ErrorNote, FormError, Loading, Page, qty, useAction, useForm, TabRow } from './kit';
import { FormView, nameTaken, useDataForm, type FieldDef } from './form';
import { RecordTable, usePaged } from './table';

type Tab = 'ingredients' | 'purchase' | 'count' | 'waste' | 'movements' | 'categories' | 'settings';
const TABS: Tab[] = ['ingredients', 'purchase', 'count', 'waste', 'movements', 'categories', 'settings'];

// Costs are kept per base unit in millionths of a cent; people think per kg, per litre or per piece.
export const costPer = (i: { costMicrocents: number; baseUnit: Unit }) => costPerMinor(i.costMicrocents, i.baseUnit);
const costUnit = (u: Unit) => t(`bo.inv.per.${u}`);
const isLow = (i: Ingredient) => i.lowStockMilli !== null && i.onHandMilli <= i.lowStockMilli;

export function InventoryScreen() {
  const [tab, setTab] = useState<Tab>('ingredients');
  const data = useLoad(async () => {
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
            case 'purchase': return <Movements key="purchase" kind="purchase" list={d.ingredients} reload={reload} />;
            case 'count': return <Movements key="count" kind="count" list={d.ingredients} reload={reload} />;
            case 'waste': return <Movements key="waste" kind="waste" list={d.ingredients} reload={reload} />;
            case 'movements': return <History list={d.ingredients} />;
            case 'categories': return <Categories list={d.categories} reload={reload} />;
            default: return <Settings />;
          }
        }}
      </Loading>
    </Page>
  );
}

function Ingredients({ list, categories, reload }: { list: Ingredient[]; categories: IngredientCategory[]; reload: () => void }) {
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
      {editing && <IngredientForm key={editing === 'new' ? 'new' : editing.id} ingredient={editing === 'new' ? null : editing} list={list} categories={categories} onDone={async () => { setEditing(null); await reload(); }} />}
      {list.length === 0 && <p class="muted">{t('bo.inv.none')}</p>}
      <RecordTable
        label={t('bo.inv.tab.ingredients')}
        rows={shown}
        rowKey={(i) => i.id}
        rowProps={(i) => ({ 'data-low': isLow(i) ? 'true' : undefined })}
        columns={[
          { label: t('bo.name'), cell: (i) => <Name text={i.name} /> },
          { label: t('bo.inv.category'), cell: (i) => <Name text={cat(i.categoryId)} /> },
          { label: t('bo.inv.onHand'), cell: (i) => <>{qty(i.onHandMilli, i.baseUnit)} {isLow(i) && <span class="bo-tag bo-tag-warn">{t('bo.inv.isLow')}</span>}</>, end: true },
          { label: t('bo.inv.low'), cell: (i) => qty(i.lowStockMilli, i.baseUnit), end: true },
          { label: t('bo.inv.cost'), cell: (i) => `${money(costPer(i))} ${costUnit(i.baseUnit)}`, end: true },
          {
            label: t('bo.actions'),
            hidden: true,
            cell: (i) => (
              <>
                <Button variant="ghost" aria-label={t('bo.editNamed', { name: i.name })} onClick={() => setEditing(i)}>{t('bo.edit')}</Button>
                <ConfirmButton label={t('bo.archive')} question={t('bo.inv.archiveQ', { name: i.name })} onConfirm={async () => {
                  await act(() => bo.archiveIngredient(i.id));
                  await reload();
                }} />
              </>
            ),
          },
        ]}
      />
    </section>
  );
}

const POLICIES = ['', 'allow_negative', 'warn', 'block'] as const;

function IngredientForm({ ingredient, list, categories, onDone }: { ingredient: Ingredient | null; list: Ingredient[]; categories: IngredientCategory[]; onDone: () => void }) {
  const f = useDataForm(
    (raw) => {
      const unit = (ingredient?.baseUnit ?? raw.baseUnit) as Unit;
      const defs: FieldDef[] = [
        { name: 'name', kind: 'text', label: t('bo.name'), required: true, maxLength: 60, taken: nameTaken(list.map((i) => i.name), ingredient?.name) },
      ];
      if (!ingredient) {
        defs.push({ name: 'baseUnit', kind: 'choice', label: t('bo.inv.unit'), required: true, options: (['g', 'ml', 'pc'] as const).map((u) => ({ value: u, label: t(`bo.unit.${u}`) })) });
      }
      defs.push(
        { name: 'categoryId', kind: 'choice', label: t('bo.inv.category'), options: [{ value: '', label: t('bo.inv.uncategorized') }, ...categories.map((c) => ({ value: c.id, label: c.name }))] },
        { name: 'cost', path: 'costMicrocents', kind: 'cost', unit, label: t('bo.inv.costPer', { per: costUnit(unit) }) },
        { name: 'low', path: 'lowStockMilli', kind: 'quantity', unit, label: t('bo.inv.low') },
      );
      if (!ingredient) defs.push({ name: 'initial', path: 'initialStockMilli', kind: 'quantity', unit, label: t('bo.inv.initial') });
      defs.push(
        { name: 'purchaseUnit', kind: 'text', label: t('bo.inv.purchaseUnit'), hint: t('bo.inv.purchaseUnitHint'), maxLength: 20 },
        {
          name: 'factor', path: 'purchaseFactorMilli', kind: 'quantity', unit, label: t('bo.inv.factorShort'),
          check: (v, all) => ((v === null) !== (all.purchaseUnit === null) ? t('field.required_with_unit') : null),
        },
        { name: 'auto86', kind: 'choice', label: t('bo.inv.auto86'), options: [{ value: '', label: t('bo.inv.followSettings') }, { value: 'true', label: t('bo.on') }, { value: 'false', label: t('bo.off') }] },
        { name: 'stockPolicy', kind: 'choice', label: t('bo.inv.policy'), options: POLICIES.map((p) => ({ value: p, label: p ? t(`bo.inv.policy.${p}`) : t('bo.inv.followSettings') })) },
      );
      return defs;
    },
    {
      name: ingredient?.name ?? '',
      baseUnit: ingredient?.baseUnit ?? 'g',
      categoryId: ingredient?.categoryId ?? '',
      low: ingredient?.lowStockMilli != null ? numberText(ingredient.lowStockMilli, 3) : '',
      cost: ingredient ? costText(ingredient.costMicrocents, ingredient.baseUnit) : '',
      initial: '',
      purchaseUnit: ingredient?.purchaseUnit ?? '',
      factor: ingredient?.purchaseFactorMilli != null ? numberText(ingredient.purchaseFactorMilli, 3) : '',
      auto86: ingredient?.auto86 === null || ingredient?.auto86 === undefined ? '' : String(ingredient.auto86),
      stockPolicy: ingredient?.stockPolicy ?? '',
    },
    `ingredient:${ingredient?.id ?? 'new'}`,
  );
  const save = async () => {
    const r = await f.submit((v) => {
      const unit = (ingredient?.baseUnit ?? v.baseUnit) as Unit;
      const body: Record<string, unknown> = {
        name: v.name,
        categoryId: v.categoryId ?? null,
        lowStockMilli: v.low,
        purchaseUnit: v.purchaseUnit,
        purchaseFactorMilli: v.factor,
        auto86: v.auto86 === null ? null : v.auto86 === 'true',
        stockPolicy: v.stockPolicy ?? null,
      };
      // The hub's cost is kept as it is unless it was typed; a blank one sends nothing.
      if (f.changed('cost') && v.cost !== null) body.costMicrocents = v.cost;
      if (!ingredient) {
        body.baseUnit = unit;
        if (v.initial !== null) body.initialStockMilli = v.initial;
      }
      return ingredient ? bo.updateIngredient(ingredient.id, body) : bo.createIngredient(body);
    });
    if (r) onDone();
  };
  return (
    <FormView
      inset
      form={f}
      label={ingredient ? t('bo.editNamed', { name: ingredient.name }) : t('bo.inv.new')}
      onSave={save}
      onCancel={onDone}
      before={ingredient && <p class="field"><span class="field-label">{t('bo.inv.unit')}</span><span>{t(`bo.unit.${ingredient.baseUnit}`)}</span></p>}
    />
  );
}

interface LineDraft { ingredientId: string; qty: string; inPurchaseUnit: boolean; cost: string }

function Movements({ kind, list, reload }: { kind: 'purchase' | 'count' | 'waste'; list: Ingredient[]; reload: () => void }) {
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
    const r = await f.submit(() =>
      kind === 'purchase' ? bo.purchase(body as Parameters<typeof bo.purchase>[0])
        : kind === 'count' ? bo.count(body as Parameters<typeof bo.count>[0])
          : bo.waste(body as Parameters<typeof bo.waste>[0]), body);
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
  const log = usePaged((before) => bo.movements({ before, ingredientId: ingredientId || undefined, limit: 50 }), 50, (m) => m.createdAt, [ingredientId]);
  return (
    <section class="card stack bo-pane" aria-label={t('bo.inv.tab.movements')}>
      <div class="row spread">
        <h2>{t('bo.inv.tab.movements')}</h2>
        <SelectField label={t('bo.inv.filter')} value={ingredientId} onValue={setIngredientId}
          options={[{ value: '', label: t('bo.inv.all') }, ...list.map((i) => ({ value: i.id, label: i.name }))]} />
      </div>
      <ErrorNote error={log.error} onRetry={log.reload} />
      {(!log.busy || log.rows.length > 0) && (
        <RecordTable
          label={t('bo.inv.tab.movements')}
          rows={log.rows}
          rowKey={(m) => m.id}
          empty={t('bo.inv.noMovements')}
          more={log.more}
          columns={[
            { label: t('bo.when'), cell: (m) => dateTime(m.createdAt), nowrap: true },
            { label: t('bo.inv.ingredient'), cell: (m) => <Name text={m.ingredientName} /> },
            { label: t('bo.inv.change'), cell: (m) => <span class={m.deltaMilli < 0 ? 'bo-neg' : 'bo-pos'}>{m.deltaMilli > 0 ? '+' : ''}{qty(m.deltaMilli, m.baseUnit)}</span>, end: true, nowrap: true },
            { label: t('bo.inv.why'), cell: (m) => `${t(`bo.inv.reason.${m.reason}`)}${m.note ? ` · ${m.note}` : ''}` },
            { label: t('bo.who'), cell: (m) => <Name text={m.staffName ?? '—'} /> },
          ]}
        />
      )}
    </section>
  );
}

function Categories({ list, reload }: { list: IngredientCategory[]; reload: () => void }) {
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
        const r = await f.submit(() => bo.createIngredientCategory({ name: f.v.name }));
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
              <span class="grow"><Name text={c.name} /></span>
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
  const data = useSettings();
  return <Loading of={data}>{(s) => <SettingsForm key={JSON.stringify(s.inventory)} settings={s.inventory} />}</Loading>;
}

function SettingsForm({ settings }: { settings: InventorySettings }) {
  const editable = can('manage_settings');
  const choice = (name: keyof InventorySettings, values: readonly string[]): FieldDef => ({
    name, kind: 'choice', required: true, disabled: !editable, label: t(`bo.inv.set.${name}`),
    options: values.map((v) => ({ value: v, label: t(`bo.inv.set.${name}.${v}`) })),
  });
  const f = useDataForm(
    [
      { name: 'enabled', kind: 'switch', label: t('bo.inv.set.enabled'), disabled: !editable },
      choice('deductOn', ['sent', 'paid']),
      choice('stockPolicy', ['allow_negative', 'warn', 'block']),
      choice('voidMadeDefault', ['ask', 'waste', 'return']),
      { name: 'auto86', kind: 'switch', label: t('bo.inv.set.auto86'), disabled: !editable },
      { name: 'lowStockAlerts', kind: 'switch', label: t('bo.inv.set.lowStockAlerts'), disabled: !editable },
    ],
    { ...settings },
  );
  const [saved, setSaved] = useState(false);
  const save = async () => {
    setSaved(false);
    const r = await f.submit((v) => bo.updateInventorySettings(v as unknown as InventorySettings));
    if (r) {
      setSaved(true);
      void settingsData.refresh();
    }
  };
  return (
    <FormView
      form={f}
      label={t('bo.inv.tab.settings')}
      title={t('bo.inv.tab.settings')}
      onSave={save}
      hideSave={!editable}
      before={!editable && <Banner kind="info">{t('bo.inv.settingsOwner')}</Banner>}
      after={saved && !f.dirty && <Banner kind="ok">{t('bo.saved')}</Banner>}
    />
  );
}
