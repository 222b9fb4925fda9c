// Staff, work areas and the floor plan.
import { menuData, session, t, useFloor, useLoad, usePrinters, useWorkAreas, workAreasData, type Loaded, type AppError, FormView, nameTaken, useDataForm, useKept, type FieldDef, type Values, RecordTable } from '../app';
import { useState } from 'preact/hooks';
import { Banner, Button, Name } from '../ui';
import { bo, type Area, type Floor, type Printer, type Role, type Staff, type Station, type Table } from './api';
import { ConfirmButton, ErrorNote, Loading, Page, useAction } from './kit';

const ROLES: Role[] = ['owner', 'manager', 'cashier', 'waiter', 'kitchen'];

/** Two loads shown as one: data when both have it, the first error, reload of both. */
export function both<A, B, C>(a: Loaded<A>, b: Loaded<B>, join: (a: A, b: B) => C): Loaded<C> {
  return {
    data: a.data !== undefined && b.data !== undefined ? join(a.data, b.data) : undefined,
    error: a.error ?? b.error,
    loading: a.loading || b.loading,
    reload: () => {
      a.reload();
      b.reload();
    },
  };
}

export function StaffScreen() {
  const staff = useLoad(bo.staff, [], { live: ['staff'] });
  const stations = useWorkAreas();
  const data = both(staff, stations, (a, b) => ({ staff: a, stations: b }));
  const [editing, setEditing] = useKept<string | null>('staff.editing', null);
  const [error, setError] = useState<AppError | null>(null);
  const act = useAction(setError);
  const me = session.value?.staff;
  return (
    <Page title={t('bo.staff.title')} actions={<Button variant="primary" onClick={() => setEditing('new')}>{t('bo.staff.new')}</Button>}>
      <p class="muted">{t('bo.staff.rules')}</p>
      <ErrorNote error={error} />
      <Loading of={data}>
        {(d) => {
          const member = d.staff.find((s) => s.id === editing) ?? null;
          return (
            <>
              {editing && (editing === 'new' || member) && (
                <StaffForm key={editing} member={member} staff={d.staff} stations={d.stations} onDone={async () => { setEditing(null); await data.reload(); }} />
              )}
              <RecordTable
                label={t('bo.staff.title')}
                rows={d.staff}
                rowKey={(s) => s.id}
                columns={[
                  { label: t('bo.name'), cell: (s) => <><Name text={s.name} />{s.id === me?.id && <span class="bo-tag">{t('bo.staff.you')}</span>}</> },
                  { label: t('bo.staff.role'), cell: (s) => t(`bo.role.${s.role}`) },
                  { label: t('bo.staff.station'), cell: (s) => <Name text={s.stationName ?? '—'} /> },
                  { label: t('bo.staff.active'), cell: (s) => (s.active ? t('bo.yesShort') : t('bo.staff.off')) },
                  {
                    label: t('bo.actions'),
                    hidden: true,
                    cell: (s) => (
                      <>
                        <Button variant="ghost" aria-label={t('bo.editNamed', { name: s.name })} onClick={() => setEditing(s.id)}>{t('bo.edit')}</Button>
                        <ConfirmButton label={t('bo.archive')} question={t('bo.staff.archiveQ', { name: s.name })} onConfirm={async () => {
                          await act(() => bo.archiveStaff(s.id));
                          await data.reload();
                        }} />
                      </>
                    ),
                  },
                ]}
              />
            </>
          );
        }}
      </Loading>
    </Page>
  );
}

function StaffForm({ member, staff, stations, onDone }: { member: Staff | null; staff: Staff[]; stations: Station[]; onDone: () => void }) {
  const isOwner = session.value?.staff.role === 'owner';
  const fields: FieldDef[] = [
    { name: 'name', kind: 'text', label: t('bo.name'), required: true, maxLength: 60, taken: nameTaken(staff.map((s) => s.name), member?.name) },
    {
      name: 'role', kind: 'choice', label: t('bo.staff.role'), required: true,
      options: ROLES.filter((r) => r !== 'owner' || isOwner || member?.role === 'owner').map((r) => ({ value: r, label: t(`bo.role.${r}`) })),
    },
    {
      name: 'pin', kind: 'text', secret: true, label: member ? t('bo.staff.newPin') : t('bo.staff.pin'), hint: t('bo.staff.pinRule'), required: !member,
      check: (v) => (v !== null && !/^\d{4,6}$/.test(String(v)) ? t('bo.staff.pinRule') : null),
    },
    {
      name: 'stationId', kind: 'choice', label: t('bo.staff.station'), hint: t('bo.staff.stationHint'),
      options: [{ value: '', label: t('bo.staff.noStation') }, ...stations.map((s) => ({ value: s.id, label: s.name }))],
    },
    ...(member ? [{ name: 'active', kind: 'switch', label: t('bo.staff.isActive'), hint: t('bo.staff.endsSessions') } as FieldDef] : []),
  ];
  const f = useDataForm(
    fields,
    { name: member?.name ?? '', role: member?.role ?? 'cashier', pin: '', stationId: member?.stationId ?? '', active: member?.active ?? true },
    `staff:${member?.id ?? 'new'}`,
  );
  const save = async () => {
    const r = await f.submit((v) => {
      if (!member) return bo.createStaff({ name: v.name as string, pin: v.pin as string, role: v.role as Role, stationId: (v.stationId as string | null) ?? null });
      const body: Parameters<typeof bo.updateStaff>[1] = {};
      if (f.changed('name')) body.name = v.name as string;
      if (f.changed('role')) body.role = v.role as Role;
      if (f.changed('stationId')) body.stationId = (v.stationId as string | null) ?? null;
      if (f.changed('active')) body.active = v.active as boolean;
      if (v.pin) body.pin = v.pin as string;
      return bo.updateStaff(member.id, body);
    });
    if (r) onDone();
  };
  return <FormView form={f} label={member ? t('bo.editNamed', { name: member.name }) : t('bo.staff.new')} title={member ? member.name : t('bo.staff.new')} onSave={save} onCancel={onDone} />;
}

export function StationsScreen() {
  const stations = useWorkAreas();
  const printers = usePrinters();
  const data = both(stations, printers, (a, b) => ({ stations: a, printers: b }));
  const [editing, setEditing] = useKept<string | null>('stations.editing', null);
  const [error, setError] = useState<AppError | null>(null);
  const act = useAction(setError);
  return (
    <Page title={t('bo.st.title')} actions={<Button variant="primary" onClick={() => setEditing('new')}>{t('bo.st.new')}</Button>}>
      <ErrorNote error={error} />
      <Loading of={data}>
        {(d) => {
          const station = d.stations.find((s) => s.id === editing) ?? null;
          return (
            <>
              {editing && (editing === 'new' || station) && (
                <StationForm key={editing} station={station} stations={d.stations} printers={d.printers} onDone={async () => { setEditing(null); await data.reload(); }} />
              )}
              <RecordTable
                label={t('bo.st.title')}
                rows={d.stations}
                rowKey={(s) => s.id}
                empty={t('bo.st.none')}
                columns={[
                  { label: t('bo.name'), cell: (s) => <><Name text={s.name} />{s.isFallback && <span class="bo-tag">{t('bo.st.fallback')}</span>}</> },
                  { label: t('bo.st.state'), cell: (s) => (s.isOpen ? t('bo.st.open') : t(`bo.st.closed.${s.whenClosed}`)) },
                  { label: t('bo.st.printers'), cell: (s) => s.printerIds.map((id) => d.printers.find((p) => p.id === id)?.name ?? '?').join(', ') || '—' },
                  { label: t('bo.st.times'), cell: (s) => t('bo.st.timesValue', { warn: s.warnMinutes, late: s.lateMinutes }), nowrap: true },
                  {
                    label: t('bo.actions'),
                    hidden: true,
                    cell: (s) => (
                      <>
                        {!s.isFallback && (
                          <Button onClick={async () => {
                            await act(() => (s.isOpen ? bo.closeStation(s.id) : bo.openStation(s.id)));
                            await data.reload();
                          }}>{s.isOpen ? t('bo.st.close', { name: s.name }) : t('bo.st.reopen', { name: s.name })}</Button>
                        )}
                        <Button variant="ghost" aria-label={t('bo.editNamed', { name: s.name })} onClick={() => setEditing(s.id)}>{t('bo.edit')}</Button>
                        {!s.isFallback && (
                          <ConfirmButton label={t('bo.archive')} question={t('bo.st.archiveQ', { name: s.name })} onConfirm={async () => {
                            await act(() => bo.archiveStation(s.id));
                            await data.reload();
                          }} />
                        )}
                      </>
                    ),
                  },
                ]}
              />
            </>
          );
        }}
      </Loading>
    </Page>
  );
}

const MINUTES = { kind: 'whole', required: true, min: 1, max: 240 } as const;

function StationForm({ station, stations, printers, onDone }: {
  station: Station | null; stations: Station[]; printers: Printer[]; onDone: () => void;
}) {
  // A create is two steps (the hub sets the times only on a change): once the
  // first is done, the form goes on as the change of what was created.
  const [made, setMade] = useState<Station | null>(null);
  const target = station ?? made;
  const fields: FieldDef[] = [
    { name: 'name', kind: 'text', label: t('bo.name'), required: true, maxLength: 40, taken: nameTaken(stations.map((s) => s.name), target?.name) },
    {
      name: 'whenClosed', kind: 'choice', label: t('bo.st.whenClosed'), required: true,
      options: [{ value: 'reroute', label: t('bo.st.reroute') }, { value: 'hide', label: t('bo.st.hide') }],
    },
    { name: 'warn', path: 'warnMinutes', label: t('bo.st.warn'), ...MINUTES },
    {
      name: 'late', path: 'lateMinutes', label: t('bo.st.late'), ...MINUTES,
      check: (v, all) => (typeof all.warn === 'number' && (v as number) <= all.warn ? t('field.must_exceed_warn') : null),
    },
    {
      name: 'isFallback', kind: 'switch', label: t('bo.st.isFallback'), disabled: !!target?.isFallback,
      hint: target?.isFallback ? t('bo.st.fallbackHint') : undefined,
    },
    ...printers.map((p) => ({ name: `printer:${p.id}`, path: 'printerIds', kind: 'switch', label: t('bo.st.printsOn', { name: p.name }) }) as FieldDef),
  ];
  const initial: Record<string, string | boolean> = {
    name: station?.name ?? '',
    whenClosed: station?.whenClosed ?? 'reroute',
    warn: String(station?.warnMinutes ?? 10),
    late: String(station?.lateMinutes ?? 20),
    isFallback: station?.isFallback ?? false,
  };
  for (const p of printers) initial[`printer:${p.id}`] = station?.printerIds.includes(p.id) ?? false;
  const f = useDataForm(fields, initial, `station:${station?.id ?? 'new'}`);

  const patchOf = (v: Values, of: Station) => {
    const printerIds = printers.filter((p) => v[`printer:${p.id}`]).map((p) => p.id);
    const patch: Parameters<typeof bo.updateStation>[1] = {};
    if (v.name !== of.name) patch.name = v.name as string;
    if (v.whenClosed !== of.whenClosed) patch.whenClosed = v.whenClosed as Station['whenClosed'];
    if (printerIds.join() !== of.printerIds.filter((id) => printers.some((p) => p.id === id)).join()) patch.printerIds = printerIds;
    // The two times go together or not at all.
    if (v.warn !== of.warnMinutes || v.late !== of.lateMinutes) {
      patch.warnMinutes = v.warn as number;
      patch.lateMinutes = v.late as number;
    }
    // Only true means something: the flag leaves an area when another takes it.
    if (v.isFallback === true && !of.isFallback) patch.isFallback = true;
    return patch;
  };
  const save = async () => {
    const r = await f.submit(async (v) => {
      if (target) return bo.updateStation(target.id, patchOf(v, target));
      const printerIds = printers.filter((p) => v[`printer:${p.id}`]).map((p) => p.id);
      const created = await bo.createStation({ name: v.name as string, printerIds, whenClosed: v.whenClosed as string });
      setMade(created);
      void workAreasData.refresh();
      const rest = patchOf(v, created);
      return Object.keys(rest).length ? bo.updateStation(created.id, rest) : created;
    });
    if (r) {
      void menuData.refresh();
      onDone();
    }
  };
  return (
    <FormView
      form={f}
      label={station ? t('bo.editNamed', { name: station.name }) : t('bo.st.new')}
      title={station ? station.name : t('bo.st.new')}
      onSave={save}
      onCancel={onDone}
      before={made && f.error && <Banner kind="warn">{t('bo.st.madeNotAll', { name: made.name })}</Banner>}
      after={printers.length === 0 && <p class="muted">{t('bo.st.noPrinters')}</p>}
    />
  );
}

export function FloorScreen() {
  const floor = useFloor();
  const [area, setArea] = useState<string | null>(null);
  const [error, setError] = useState<AppError | null>(null);
  const act = useAction(setError);
  const [editingArea, setEditingArea] = useKept<string | null>('floor.area', null);
  const [editingTable, setEditingTable] = useKept<string | null>('floor.table', null);
  return (
    <Page title={t('bo.fl.title')} actions={<Button onClick={() => setEditingArea('new')}>{t('bo.fl.newArea')}</Button>}>
      <ErrorNote error={error} />
      <Loading of={floor}>
        {(fl: Floor) => {
          const current = area ?? fl.areas[0]?.id ?? null;
          const a = fl.areas.find((x) => x.id === current) ?? null;
          const tables = fl.tables.filter((x) => x.areaId === current);
          const areaEdited = fl.areas.find((x) => x.id === editingArea) ?? null;
          const tableEdited = fl.tables.find((x) => x.id === editingTable) ?? null;
          return (
            <div class="bo-split">
              <section class="card stack pane" aria-label={t('bo.fl.areas')}>
                <h2>{t('bo.fl.areas')}</h2>
                {editingArea && (editingArea === 'new' || areaEdited) && (
                  <AreaForm key={editingArea} area={areaEdited} areas={fl.areas} onCancel={() => setEditingArea(null)}
                    onDone={async (x) => { setEditingArea(null); await floor.reload(); setArea(x.id); }} />
                )}
                {fl.areas.length === 0 && <p class="muted">{t('bo.fl.noAreas')}</p>}
                <ul class="bo-list">
                  {fl.areas.map((x) => (
                    <li key={x.id} class="bo-row" aria-current={x.id === current ? 'true' : undefined}>
                      <button class="bo-link grow" aria-pressed={x.id === current} onClick={() => setArea(x.id)}><Name text={x.name} /></button>
                      <Button variant="ghost" aria-label={t('bo.editNamed', { name: x.name })} onClick={() => setEditingArea(x.id)}>{t('bo.edit')}</Button>
                      <ConfirmButton label={t('bo.archive')} question={t('bo.fl.archiveAreaQ', { name: x.name })} onConfirm={async () => {
                        await act(() => bo.archiveArea(x.id));
                        await floor.reload();
                      }} />
                    </li>
                  ))}
                </ul>
              </section>
              {a && (
                <section class="card stack pane bo-grow" aria-label={t('bo.fl.tablesOf', { name: a.name })}>
                  <div class="row spread">
                    <h2>{t('bo.fl.tablesOf', { name: a.name })}</h2>
                    <Button variant="primary" onClick={() => setEditingTable('new')}>{t('bo.fl.newTable')}</Button>
                  </div>
                  {editingTable && (editingTable === 'new' || tableEdited) && (
                    <TableForm key={editingTable} table={tableEdited} floor={fl} areaId={a.id} onDone={async () => { setEditingTable(null); await floor.reload(); }} />
                  )}
                  {tables.length === 0 && <p class="muted">{t('bo.fl.noTables')}</p>}
                  <div class="tiles">
                    {tables.map((x) => (
                      <div key={x.id} class="tile" role="group" aria-label={x.name}>
                        <span class="tile-title"><Name text={x.name} /></span>
                        <span class="tile-sub">{t('bo.fl.seatsN', { n: x.seats })}{x.openOrderId ? ` · ${t('bo.fl.busy')}` : ''}</span>
                        <div class="row bo-tile-actions">
                          <Button variant="ghost" aria-label={t('bo.editNamed', { name: x.name })} onClick={() => setEditingTable(x.id)}>{t('bo.edit')}</Button>
                          <ConfirmButton label={t('bo.archive')} question={t('bo.fl.archiveTableQ', { name: x.name })} onConfirm={async () => {
                            await act(() => bo.archiveTable(x.id));
                            await floor.reload();
                          }} />
                        </div>
                      </div>
                    ))}
                  </div>
                </section>
              )}
            </div>
          );
        }}
      </Loading>
    </Page>
  );
}

const SORT: FieldDef = { name: 'sort', kind: 'whole', label: '', signed: true };

function AreaForm({ area, areas, onDone, onCancel }: { area: Area | null; areas: Area[]; onDone: (a: Area) => void; onCancel: () => void }) {
  const f = useDataForm(
    [
      { name: 'name', kind: 'text', label: t('bo.name'), required: true, maxLength: 40, taken: nameTaken(areas.map((a) => a.name), area?.name) },
      { ...SORT, label: t('bo.sortOrder'), hint: t('bo.sortHint') },
    ],
    { name: area?.name ?? '', sort: area ? String(area.sort) : '' },
    `area:${area?.id ?? 'new'}`,
  );
  const save = async () => {
    const r = await f.submit((v) => {
      const body = { name: v.name as string, sort: (v.sort as number | null) ?? null };
      return area ? bo.updateArea(area.id, body) : bo.createArea(body);
    });
    if (r) onDone(r);
  };
  return <FormView inset form={f} label={area ? t('bo.editNamed', { name: area.name }) : t('bo.fl.newArea')} onSave={save} onCancel={onCancel} />;
}

function TableForm({ table, floor, areaId, onDone }: { table: Table | null; floor: Floor; areaId: string; onDone: () => void }) {
  const f = useDataForm(
    [
      {
        name: 'name', kind: 'text', label: t('bo.name'), required: true, maxLength: 20,
        taken: (text) => nameTaken(floor.tables.filter((x) => x.areaId === (f.raw.areaId || areaId)).map((x) => x.name), table?.name)(text),
      },
      { name: 'seats', kind: 'whole', label: t('bo.fl.seats'), required: true, min: 1, max: 50 },
      { name: 'areaId', kind: 'choice', label: t('bo.fl.area'), required: true, options: floor.areas.map((a) => ({ value: a.id, label: a.name })) },
      { ...SORT, label: t('bo.sortOrder'), hint: t('bo.sortHint') },
    ],
    { name: table?.name ?? '', seats: String(table?.seats ?? 4), areaId: table?.areaId ?? areaId, sort: table ? String(table.sort) : '' },
    `table:${table?.id ?? `new:${areaId}`}`,
  );
  const save = async () => {
    const r = await f.submit((v) => {
      const body = { areaId: v.areaId as string, name: v.name as string, seats: v.seats as number, sort: (v.sort as number | null) ?? null };
      return table ? bo.updateTable(table.id, body) : bo.createTable(body);
    });
    if (r) onDone();
  };
  return (
    <FormView
      inset
      form={f}
      label={table ? t('bo.editNamed', { name: table.name }) : t('bo.fl.newTable')}
      onSave={save}
      onCancel={onDone}
      after={table?.openOrderId && <Banner kind="info">{t('bo.fl.busyNote')}</Banner>}
    />
  );
}
