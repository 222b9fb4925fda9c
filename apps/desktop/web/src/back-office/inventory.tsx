// Inventory: ingredients and their categories, purchases, counts, waste, the
// movement history paged by time, and the stock settings.
import { settingsData, useSettings, can, costPerMinor, costText, mulDiv, dateTime, money, numberText, t, useLive, useLoad, type AppError, FormView, nameTaken, useDataForm, useKept, type FieldDef, type Raw, type Values, RecordTable, usePaged } from '../app';
import { useMemo, useState } from 'preact/hooks';
import { Banner, Button, isolate, SelectField, Name } from '../ui';
import { bo, type Ingredient, type IngredientCategory, type InventorySettings, type Unit } from './api';
import { ConfirmButton, ErrorNote, Loading, Page, qty, useAction, TabRow } from './kit';

type Tab = 'ingredients' | 'purchase' | 'count' | 'waste' | 'movements' | 'categories' | 'settings';
const TABS: Tab[] = ['ingredients', 'purchase', 'count', 'waste', 'movements', 'categories', 'settings'];

// Costs are kept per base unit in millionths of a cent; people think per kg, per litre or per piece.
export const costPer = (i: { costMicrocents: number; baseUnit: Unit }) => costPerMinor(i.costMicrocents, i.baseUnit);
const costUnit = (u: Unit) => t(`bo.inv.per.${u}`);
const isLow = (i: Ingredient) => i.lowStockMilli !== null && i.onHandMilli <= i.lowStockMilli;

export function InventoryScreen() {
  // The tab stays where it was, with what was typed in it, when the person comes back.
  const [tab, setTab] = useKept<Tab>('inventory.tab', 'ingredients');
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
    <section class="card stack pane" aria-label={t('bo.inv.tab.ingredients')}>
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

const TEXT_MAX = 200;

function Movements({ kind, list, reload }: { kind: 'purchase' | 'count' | 'waste'; list: Ingredient[]; reload: () => void }) {
  const blank = (): Raw => ({ ingredientId: '', qty: '', unit: 'b', cost: '' });
  const [done, setDone] = useState<Ingredient[] | null>(null);
  const byId = (id: unknown) => list.find((i) => i.id === id);
  const words = kind === 'waste' ? 'reason' : 'note';
  const f = useDataForm(
    (raw) => {
      const rows = (raw.lines as Raw[] | undefined) ?? [];
      const lines: FieldDef = {
        name: 'lines', kind: 'lines', label: t('bo.inv.tab.' + kind), blank, addLabel: t('bo.inv.addLine'),
        lineLabel: (i) => t('bo.inv.lineN', { n: i + 1 }), removeLabel: (i) => t('bo.inv.removeLine', { n: i + 1 }),
        line: (r, i) => {
          const ing = byId(r.ingredientId);
          const boxes = kind === 'purchase' && ing?.purchaseUnit && ing.purchaseFactorMilli ? ing : null;
          const defs: FieldDef[] = [
            {
              name: 'ingredientId', kind: 'choice', required: true, label: t('bo.inv.ingredientN', { n: i + 1 }),
              options: [{ value: '', label: t('bo.inv.pick') }, ...list.map((x) => ({ value: x.id, label: `${isolate(x.name)} (${qty(x.onHandMilli, x.baseUnit)})` }))],
              // The hub takes an ingredient once per record: the amounts of both lines belong in one.
              check: (v) => (v && rows.some((o, j) => j < i && o.ingredientId === v) ? t('bo.inv.twice') : null),
            },
            {
              name: 'qty', path: kind === 'count' ? 'countedMilli' : 'qtyMilli', kind: 'quantity', required: true,
              unit: boxes && r.unit === 'p' ? boxes.purchaseUnit! : ing?.baseUnit,
              label: kind === 'count' ? t('bo.inv.countedN', { n: i + 1 }) : t('bo.inv.qtyN', { n: i + 1 }),
              check: (v) => (kind !== 'count' && v === 0 ? t('bo.f.aboveZero') : null),
            },
          ];
          if (boxes) {
            defs.push({
              name: 'unit', kind: 'choice', label: t('bo.inv.unitN', { n: i + 1 }),
              options: [{ value: 'b', label: boxes.baseUnit }, { value: 'p', label: `${isolate(boxes.purchaseUnit)} (${qty(boxes.purchaseFactorMilli, boxes.baseUnit)})` }],
            });
          }
          if (kind === 'purchase') defs.push({ name: 'cost', path: 'totalCostCents', kind: 'money', label: t('bo.inv.paidN', { n: i + 1 }) });
          return defs;
        },
      };
      return [lines, { name: words, kind: 'text', required: kind === 'waste', maxLength: TEXT_MAX, wide: true, label: kind === 'waste' ? t('bo.inv.reason') : t('bo.inv.note') }];
    },
    { lines: [blank()], [words]: '' },
    `inventory:${kind}`,
  );
  const save = async () => {
    const r = await f.submit((v) => {
      const lines = (v.lines as Values[]).map((l) => {
        const ing = byId(l.ingredientId)!;
        const typed = l.qty as number;
        const milli = l.unit === 'p' && ing.purchaseFactorMilli ? mulDiv(typed, ing.purchaseFactorMilli, 1000) : typed;
        const ingredientId = l.ingredientId as string;
        if (kind === 'count') return { ingredientId, countedMilli: milli };
        if (kind === 'waste') return { ingredientId, qtyMilli: milli };
        return { ingredientId, qtyMilli: milli, totalCostCents: (l.cost as number | null) ?? null };
      });
      if (kind === 'purchase') return bo.purchase({ lines: lines as Parameters<typeof bo.purchase>[0]['lines'], note: v.note as string | null });
      if (kind === 'count') return bo.count({ lines: lines as Parameters<typeof bo.count>[0]['lines'], note: v.note as string | null });
      return bo.waste({ lines: lines as Parameters<typeof bo.waste>[0]['lines'], reason: v.reason as string });
    });
    if (r) {
      setDone(r);
      f.reset({ lines: [blank()], [words]: '' });
      await reload();
    }
  };
  const title = t(`bo.inv.tab.${kind}`);
  return (
    <FormView
      form={f}
      label={title}
      title={title}
      onSave={save}
      saveLabel={t(`bo.inv.record.${kind}`)}
      before={<p class="muted">{t(`bo.inv.${kind}Hint`)}</p>}
      after={done && !f.dirty && (
        <Banner kind="ok">
          {t('bo.inv.recorded')} {done.map((i) => `${i.name}: ${qty(i.onHandMilli, i.baseUnit)}`).join(' · ')}
        </Banner>
      )}
    />
  );
}

function History({ list }: { list: Ingredient[] }) {
  const [ingredientId, setIngredientId] = useState('');
  const log = usePaged((before: number | undefined) => bo.movements({ before, ingredientId: ingredientId || undefined }), [ingredientId]);
  return (
    <section class="card stack pane" aria-label={t('bo.inv.tab.movements')}>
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
            { label: t('bo.inv.why'), cell: (m) => <>{t(`bo.inv.reason.${m.reason}`)}{m.note && <> · <Name text={m.note} /></>}</> },
            { label: t('bo.who'), cell: (m) => <Name text={m.staffName ?? '—'} /> },
          ]}
        />
      )}
    </section>
  );
}

function Categories({ list, reload }: { list: IngredientCategory[]; reload: () => void }) {
  const [editing, setEditing] = useKept<string | null>('inventory.category', null);
  const [error, setError] = useState<AppError | null>(null);
  const act = useAction(setError);
  const done = async () => {
    setEditing(null);
    await reload();
  };
  const form = (c: IngredientCategory | null) => <CategoryForm key={c?.id ?? 'new'} category={c} list={list} onDone={done} />;
  return (
    <section class="card stack pane" aria-label={t('bo.inv.tab.categories')}>
      <div class="row spread">
        <h2>{t('bo.inv.tab.categories')}</h2>
        <Button variant="primary" onClick={() => setEditing('new')}>{t('bo.inv.newCategory')}</Button>
      </div>
      <ErrorNote error={error} />
      {editing === 'new' && form(null)}
      <RecordTable
        label={t('bo.inv.tab.categories')}
        rows={list}
        rowKey={(c) => c.id}
        empty={t('bo.inv.noCategories')}
        after={(c) => (editing === c.id ? form(c) : null)}
        columns={[
          { label: t('bo.name'), cell: (c) => <Name text={c.name} /> },
          {
            label: t('bo.actions'),
            hidden: true,
            cell: (c) => (
              <>
                <Button variant="ghost" aria-label={t('bo.renameNamed', { name: c.name })} onClick={() => setEditing(c.id)}>{t('bo.rename')}</Button>
                <ConfirmButton label={t('bo.archive')} question={t('bo.inv.archiveCatQ', { name: c.name })} onConfirm={async () => {
                  await act(() => bo.archiveIngredientCategory(c.id));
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

function CategoryForm({ category, list, onDone }: { category: IngredientCategory | null; list: IngredientCategory[]; onDone: () => void }) {
  const f = useDataForm(
    [{ name: 'name', kind: 'text', label: t('bo.name'), required: true, maxLength: 40, taken: nameTaken(list.map((c) => c.name), category?.name) }],
    { name: category?.name ?? '' },
    `ingredient-category:${category?.id ?? 'new'}`,
  );
  const save = async () => {
    const body = (v: Values) => ({ name: v.name as string });
    const r = await f.submit((v) => (category ? bo.updateIngredientCategory(category.id, body(v)) : bo.createIngredientCategory(body(v))));
    if (r) onDone();
  };
  return <FormView inset form={f} label={category ? t('bo.renameNamed', { name: category.name }) : t('bo.inv.newCategory')} onSave={save} onCancel={onDone} />;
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
      standing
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
