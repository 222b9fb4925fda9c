// Staff, work areas and the floor plan.
import { session, t, type AppError } from '../app';
import { useState } from 'preact/hooks';
import { Banner, Button, Checkbox, SelectField, TextField } from '../ui';
import { bo, type Area, type Floor, type Printer, type Role, type Staff, type Station, type Table } from './api';
import { ConfirmButton, ErrorNote, FormError, Loading, Page, parseWhole, useAction, useData, useForm } from './kit';

const ROLES: Role[] = ['owner', 'manager', 'cashier', 'waiter', 'kitchen'];

export function StaffScreen() {
  const data = useData(async () => {
    const [staff, stations] = await Promise.all([bo.staff(), bo.stations()]);
    return { staff, stations };
  });
  const [editing, setEditing] = useState<Staff | 'new' | null>(null);
  const [error, setError] = useState<AppError | null>(null);
  const act = useAction(setError);
  const me = session.value?.staff;
  return (
    <Page title={t('bo.staff.title')} actions={<Button variant="primary" onClick={() => setEditing('new')}>{t('bo.staff.new')}</Button>}>
      <p class="muted">{t('bo.staff.rules')}</p>
      <ErrorNote error={error} />
      <Loading of={data}>
        {(d) => (
          <>
            {editing && <StaffForm member={editing === 'new' ? null : editing} stations={d.stations} onDone={async () => { setEditing(null); await data.reload(); }} />}
            <table class="bo-table" aria-label={t('bo.staff.title')}>
              <thead>
                <tr>
                  <th scope="col">{t('bo.name')}</th>
                  <th scope="col">{t('bo.staff.role')}</th>
                  <th scope="col">{t('bo.staff.station')}</th>
                  <th scope="col">{t('bo.staff.active')}</th>
                  <th scope="col"><span class="sr-only">{t('bo.actions')}</span></th>
                </tr>
              </thead>
              <tbody>
                {d.staff.map((s) => (
                  <tr key={s.id} class="bo-tr">
                    <td>{s.name}{s.id === me?.id && <span class="bo-tag">{t('bo.staff.you')}</span>}</td>
                    <td>{t(`bo.role.${s.role}`)}</td>
                    <td>{s.stationName ?? '—'}</td>
                    <td>{s.active ? t('bo.yesShort') : t('bo.staff.off')}</td>
                    <td class="bo-actions">
                      <Button variant="ghost" aria-label={t('bo.editNamed', { name: s.name })} onClick={() => setEditing(s)}>{t('bo.edit')}</Button>
                      <ConfirmButton label={t('bo.archive')} question={t('bo.staff.archiveQ', { name: s.name })} onConfirm={async () => {
                        await act(() => bo.archiveStaff(s.id));
                        await data.reload();
                      }} />
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </>
        )}
      </Loading>
    </Page>
  );
}

function StaffForm({ member, stations, onDone }: { member: Staff | null; stations: Station[]; onDone: () => void }) {
  const f = useForm({ name: member?.name ?? '', role: (member?.role ?? 'cashier') as Role, pin: '', stationId: member?.stationId ?? '', active: member?.active ?? true });
  const [pinErr, setPinErr] = useState<string | null>(null);
  const isOwner = session.value?.staff.role === 'owner';
  const save = async () => {
    const pinGiven = f.v.pin !== '';
    if ((pinGiven || !member) && !/^\d{4,6}$/.test(f.v.pin)) {
      setPinErr(t('bo.staff.pinRule'));
      return;
    }
    setPinErr(null);
    const r = await f.submit((key) => {
      if (!member) return bo.createStaff({ name: f.v.name, pin: f.v.pin, role: f.v.role, stationId: f.v.stationId || null }, key);
      const body: Parameters<typeof bo.updateStaff>[1] = {};
      if (f.v.name !== member.name) body.name = f.v.name;
      if (f.v.role !== member.role) body.role = f.v.role;
      if ((f.v.stationId || null) !== member.stationId) body.stationId = f.v.stationId || null;
      if (f.v.active !== member.active) body.active = f.v.active;
      if (pinGiven) body.pin = f.v.pin;
      return bo.updateStaff(member.id, body);
    }, { ...f.v, pin: f.v.pin ? '·' : '' });
    if (r) onDone();
  };
  return (
    <form class="card stack bo-pane" aria-label={member ? t('bo.editNamed', { name: member.name }) : t('bo.staff.new')} onSubmit={(e) => { e.preventDefault(); void save(); }}>
      <h2>{member ? member.name : t('bo.staff.new')}</h2>
      <div class="bo-grid">
        <TextField label={t('bo.name')} value={f.v.name} onValue={(x) => f.set('name', x)} error={f.err('name')} />
        <SelectField label={t('bo.staff.role')} value={f.v.role} onValue={(x) => f.set('role', x as Role)} error={f.err('role')}
          options={ROLES.filter((r) => r !== 'owner' || isOwner || member?.role === 'owner').map((r) => ({ value: r, label: t(`bo.role.${r}`) }))} />
        <TextField label={member ? t('bo.staff.newPin') : t('bo.staff.pin')} hint={t('bo.staff.pinRule')} type="password" inputMode="numeric" autoComplete="off" maxLength={6}
          value={f.v.pin} onValue={(x) => f.set('pin', x.replace(/\D/g, ''))} error={pinErr ?? f.err('pin')} />
        <SelectField label={t('bo.staff.station')} hint={t('bo.staff.stationHint')} value={f.v.stationId} onValue={(x) => f.set('stationId', x)} error={f.err('stationId')}
          options={[{ value: '', label: t('bo.staff.noStation') }, ...stations.map((s) => ({ value: s.id, label: s.name }))]} />
      </div>
      {member && <Checkbox label={t('bo.staff.isActive')} checked={f.v.active} onValue={(x) => f.set('active', x)} />}
      {member && <p class="muted">{t('bo.staff.endsSessions')}</p>}
      <FormError form={f} shown={['name', 'role', 'pin', 'stationId']} />
      <div class="row">
        <Button variant="primary" type="submit" busy={f.busy}>{t('bo.save')}</Button>
        <Button variant="ghost" onClick={onDone}>{t('bo.cancel')}</Button>
      </div>
    </form>
  );
}

export function StationsScreen() {
  const data = useData(async () => {
    const [stations, printers] = await Promise.all([bo.stations(), bo.printers()]);
    return { stations, printers };
  });
  const [editing, setEditing] = useState<Station | 'new' | null>(null);
  const [error, setError] = useState<AppError | null>(null);
  const act = useAction(setError);
  return (
    <Page title={t('bo.st.title')} actions={<Button variant="primary" onClick={() => setEditing('new')}>{t('bo.st.new')}</Button>}>
      <ErrorNote error={error} />
      <Loading of={data}>
        {(d) => (
          <>
            {editing && <StationForm station={editing === 'new' ? null : editing} printers={d.printers} onDone={async () => { setEditing(null); await data.reload(); }} />}
            {d.stations.length === 0 && <p class="muted">{t('bo.st.none')}</p>}
            <table class="bo-table" aria-label={t('bo.st.title')}>
              <thead>
                <tr>
                  <th scope="col">{t('bo.name')}</th>
                  <th scope="col">{t('bo.st.state')}</th>
                  <th scope="col">{t('bo.st.printers')}</th>
                  <th scope="col">{t('bo.st.times')}</th>
                  <th scope="col"><span class="sr-only">{t('bo.actions')}</span></th>
                </tr>
              </thead>
              <tbody>
                {d.stations.map((s) => (
                  <tr key={s.id} class="bo-tr">
                    <td>{s.name}{s.isFallback && <span class="bo-tag">{t('bo.st.fallback')}</span>}</td>
                    <td>{s.isOpen ? t('bo.st.open') : t(`bo.st.closed.${s.whenClosed}`)}</td>
                    <td>{s.printerIds.map((id) => d.printers.find((p) => p.id === id)?.name ?? '?').join(', ') || '—'}</td>
                    <td>{t('bo.st.timesValue', { warn: s.warnMinutes, late: s.lateMinutes })}</td>
                    <td class="bo-actions">
                      <Button onClick={async () => {
                        await act(() => (s.isOpen ? bo.closeStation(s.id) : bo.openStation(s.id)));
                        await data.reload();
                      }}>{s.isOpen ? t('bo.st.close', { name: s.name }) : t('bo.st.reopen', { name: s.name })}</Button>
                      <Button variant="ghost" aria-label={t('bo.editNamed', { name: s.name })} onClick={() => setEditing(s)}>{t('bo.edit')}</Button>
                      <ConfirmButton label={t('bo.archive')} question={t('bo.st.archiveQ', { name: s.name })} onConfirm={async () => {
                        await act(() => bo.archiveStation(s.id));
                        await data.reload();
                      }} />
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </>
        )}
      </Loading>
    </Page>
  );
}

function StationForm({ station, printers, onDone }: { station: Station | null; printers: Printer[]; onDone: () => void }) {
  const f = useForm({
    name: station?.name ?? '',
    printerIds: station?.printerIds ?? ([] as string[]),
    whenClosed: station?.whenClosed ?? 'reroute',
    warn: String(station?.warnMinutes ?? 10),
    late: String(station?.lateMinutes ?? 20),
    isFallback: station?.isFallback ?? false,
  });
  const [bad, setBad] = useState<Record<string, string>>({});
  const save = async () => {
    const b: Record<string, string> = {};
    const whole = (x: string, k: string) => {
      const v = parseWhole(x);
      if (v === null) b[k] = t('bo.badWhole');
      return v ?? 0;
    };
    const warnMinutes = whole(f.v.warn, 'warnMinutes');
    const lateMinutes = whole(f.v.late, 'lateMinutes');
    setBad(b);
    if (Object.keys(b).length) return;
    const r = await f.submit(async (key) => {
      const patch = { name: f.v.name, printerIds: f.v.printerIds, whenClosed: f.v.whenClosed, warnMinutes, lateMinutes, isFallback: f.v.isFallback };
      if (station) return bo.updateStation(station.id, patch);
      const s = await bo.createStation({ name: f.v.name, printerIds: f.v.printerIds, whenClosed: f.v.whenClosed }, key);
      return bo.updateStation(s.id, { warnMinutes, lateMinutes, isFallback: f.v.isFallback });
    });
    if (r) onDone();
  };
  const fe = (k: string) => bad[k] ?? f.err(k);
  return (
    <form class="card stack bo-pane" aria-label={station ? t('bo.editNamed', { name: station.name }) : t('bo.st.new')} onSubmit={(e) => { e.preventDefault(); void save(); }}>
      <h2>{station ? station.name : t('bo.st.new')}</h2>
      <div class="bo-grid">
        <TextField label={t('bo.name')} value={f.v.name} onValue={(x) => f.set('name', x)} error={fe('name')} />
        <SelectField label={t('bo.st.whenClosed')} value={f.v.whenClosed} onValue={(x) => f.set('whenClosed', x as 'reroute' | 'hide')} error={fe('whenClosed')}
          options={[{ value: 'reroute', label: t('bo.st.reroute') }, { value: 'hide', label: t('bo.st.hide') }]} />
        <TextField label={t('bo.st.warn')} inputMode="numeric" value={f.v.warn} onValue={(x) => f.set('warn', x)} error={fe('warnMinutes')} />
        <TextField label={t('bo.st.late')} inputMode="numeric" value={f.v.late} onValue={(x) => f.set('late', x)} error={fe('lateMinutes')} />
      </div>
      <fieldset class="stack">
        <legend class="field-label">{t('bo.st.printers')}</legend>
        {printers.length === 0 && <p class="muted">{t('bo.st.noPrinters')}</p>}
        {printers.map((p) => (
          <Checkbox key={p.id} label={p.name} checked={f.v.printerIds.includes(p.id)}
            onValue={(x) => f.set('printerIds', x ? [...f.v.printerIds, p.id] : f.v.printerIds.filter((i) => i !== p.id))} />
        ))}
        {fe('printerIds') && <span class="field-error" role="alert">{fe('printerIds')}</span>}
      </fieldset>
      <Checkbox label={t('bo.st.isFallback')} checked={f.v.isFallback} onValue={(x) => f.set('isFallback', x)} />
      <FormError form={f} shown={['name', 'whenClosed', 'warnMinutes', 'lateMinutes', 'printerIds']} />
      <div class="row">
        <Button variant="primary" type="submit" busy={f.busy}>{t('bo.save')}</Button>
        <Button variant="ghost" onClick={onDone}>{t('bo.cancel')}</Button>
      </div>
    </form>
  );
}

export function FloorScreen() {
  const floor = useData(bo.floor);
  const [area, setArea] = useState<string | null>(null);
  const [error, setError] = useState<AppError | null>(null);
  const act = useAction(setError);
  const [editingArea, setEditingArea] = useState<Area | 'new' | null>(null);
  const [editingTable, setEditingTable] = useState<Table | 'new' | null>(null);
  return (
    <Page title={t('bo.fl.title')} actions={<Button onClick={() => setEditingArea('new')}>{t('bo.fl.newArea')}</Button>}>
      <ErrorNote error={error} />
      <Loading of={floor}>
        {(fl: Floor) => {
          const current = area ?? fl.areas[0]?.id ?? null;
          const a = fl.areas.find((x) => x.id === current) ?? null;
          const tables = fl.tables.filter((x) => x.areaId === current);
          return (
            <div class="bo-split">
              <section class="card stack bo-pane" aria-label={t('bo.fl.areas')}>
                <h2>{t('bo.fl.areas')}</h2>
                {editingArea && <NameSortForm label={editingArea === 'new' ? t('bo.fl.newArea') : t('bo.editNamed', { name: editingArea.name })}
                  initial={editingArea === 'new' ? { name: '', sort: '' } : { name: editingArea.name, sort: String(editingArea.sort) }}
                  onCancel={() => setEditingArea(null)}
                  send={(v, key) => (editingArea === 'new' ? bo.createArea(v, key) : bo.updateArea(editingArea.id, v))}
                  onDone={async (x) => { setEditingArea(null); await floor.reload(); setArea(x.id); }} />}
                {fl.areas.length === 0 && <p class="muted">{t('bo.fl.noAreas')}</p>}
                <ul class="bo-list">
                  {fl.areas.map((x) => (
                    <li key={x.id} class="bo-row" aria-current={x.id === current ? 'true' : undefined}>
                      <button class="bo-link grow" aria-pressed={x.id === current} onClick={() => setArea(x.id)}>{x.name}</button>
                      <Button variant="ghost" aria-label={t('bo.editNamed', { name: x.name })} onClick={() => setEditingArea(x)}>{t('bo.edit')}</Button>
                      <ConfirmButton label={t('bo.archive')} question={t('bo.fl.archiveAreaQ', { name: x.name })} onConfirm={async () => {
                        await act(() => bo.archiveArea(x.id));
                        await floor.reload();
                      }} />
                    </li>
                  ))}
                </ul>
              </section>
              {a && (
                <section class="card stack bo-pane bo-grow" aria-label={t('bo.fl.tablesOf', { name: a.name })}>
                  <div class="row spread">
                    <h2>{t('bo.fl.tablesOf', { name: a.name })}</h2>
                    <Button variant="primary" onClick={() => setEditingTable('new')}>{t('bo.fl.newTable')}</Button>
                  </div>
                  {editingTable && <TableForm table={editingTable === 'new' ? null : editingTable} areas={fl.areas} areaId={a.id} onDone={async () => { setEditingTable(null); await floor.reload(); }} />}
                  {tables.length === 0 && <p class="muted">{t('bo.fl.noTables')}</p>}
                  <div class="tiles">
                    {tables.map((x) => (
                      <div key={x.id} class="tile" role="group" aria-label={x.name}>
                        <span class="tile-title">{x.name}</span>
                        <span class="tile-sub">{t('bo.fl.seatsN', { n: x.seats })}{x.openOrderId ? ` · ${t('bo.fl.busy')}` : ''}</span>
                        <div class="row bo-tile-actions">
                          <Button variant="ghost" aria-label={t('bo.editNamed', { name: x.name })} onClick={() => setEditingTable(x)}>{t('bo.edit')}</Button>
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

function NameSortForm<R>({ label, initial, send, onDone, onCancel }: {
  label: string; initial: { name: string; sort: string };
  send: (v: { name: string; sort: number | null }, key: string) => Promise<R>; onDone: (r: R) => void; onCancel: () => void;
}) {
  const f = useForm(initial);
  const [bad, setBad] = useState<string | null>(null);
  return (
    <form class="stack bo-inset" aria-label={label} onSubmit={async (e) => {
      e.preventDefault();
      const sort = f.v.sort.trim() === '' ? null : parseWhole(f.v.sort, true);
      if (f.v.sort.trim() !== '' && sort === null) {
        setBad(t('bo.badWhole'));
        return;
      }
      setBad(null);
      const body = { name: f.v.name, sort };
      const r = await f.submit((key) => send(body, key), body);
      if (r) onDone(r);
    }}>
      <TextField label={t('bo.name')} value={f.v.name} onValue={(x) => f.set('name', x)} error={f.err('name')} />
      <TextField label={t('bo.sortOrder')} hint={t('bo.sortHint')} inputMode="numeric" value={f.v.sort} onValue={(x) => f.set('sort', x)} error={bad ?? f.err('sort')} />
      <FormError form={f} shown={['name', 'sort']} />
      <div class="row">
        <Button variant="primary" type="submit" busy={f.busy}>{t('bo.save')}</Button>
        <Button variant="ghost" onClick={onCancel}>{t('bo.cancel')}</Button>
      </div>
    </form>
  );
}

function TableForm({ table, areas, areaId, onDone }: { table: Table | null; areas: Area[]; areaId: string; onDone: () => void }) {
  const f = useForm({ name: table?.name ?? '', seats: String(table?.seats ?? 4), areaId: table?.areaId ?? areaId, sort: table ? String(table.sort) : '' });
  const [bad, setBad] = useState<Record<string, string>>({});
  return (
    <form class="stack bo-inset" aria-label={table ? t('bo.editNamed', { name: table.name }) : t('bo.fl.newTable')} onSubmit={async (e) => {
      e.preventDefault();
      const b: Record<string, string> = {};
      const seats = parseWhole(f.v.seats);
      const sort = f.v.sort.trim() === '' ? null : parseWhole(f.v.sort, true);
      if (seats === null) b.seats = t('bo.badWhole');
      if (f.v.sort.trim() !== '' && sort === null) b.sort = t('bo.badWhole');
      setBad(b);
      if (seats === null || Object.keys(b).length) return;
      const body = { areaId: f.v.areaId, name: f.v.name, seats, sort };
      const r = await f.submit((key) => (table ? bo.updateTable(table.id, body) : bo.createTable(body, key)), body);
      if (r) onDone();
    }}>
      <div class="bo-grid">
        <TextField label={t('bo.name')} value={f.v.name} onValue={(x) => f.set('name', x)} error={f.err('name')} />
        <TextField label={t('bo.fl.seats')} inputMode="numeric" value={f.v.seats} onValue={(x) => f.set('seats', x)} error={bad.seats ?? f.err('seats')} />
        <SelectField label={t('bo.fl.area')} value={f.v.areaId} onValue={(x) => f.set('areaId', x)} error={f.err('areaId')} options={areas.map((a) => ({ value: a.id, label: a.name }))} />
        <TextField label={t('bo.sortOrder')} hint={t('bo.sortHint')} inputMode="numeric" value={f.v.sort} onValue={(x) => f.set('sort', x)} error={bad.sort ?? f.err('sort')} />
      </div>
      <FormError form={f} shown={['name', 'seats', 'areaId', 'sort']} />
      {table?.openOrderId && <Banner kind="info">{t('bo.fl.busyNote')}</Banner>}
      <div class="row">
        <Button variant="primary" type="submit" busy={f.busy}>{t('bo.save')}</Button>
        <Button variant="ghost" onClick={onDone}>{t('bo.cancel')}</Button>
      </div>
    </form>
  );
}
