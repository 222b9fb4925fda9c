// Devices: who is paired and online, the pairing code (large, with its time
// left and as a QR code of the pairing link), changes, revocation, and how
// the firewall stands.
import { dateTime, errorText, inShell, shell, t, toAppError, useLive, type AppError } from '../app';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Banner, Button, SelectField, TextField } from '../ui';
import { bo, type Device, type Floor, type PairingCode } from './api';
import { ConfirmButton, ErrorNote, Loading, Page, useAction, useData, useEvery, useForm } from './kit';
import { pairingLink, qrPath } from './qr';

interface Firewall { platform: string; state: string }
let kept: { at: number; value: Firewall } | null = null;
const KEEP_MS = 60_000;

/** The shell's firewall status, read again only when the kept one is older than a minute. */
export async function firewallStatus(now = Date.now()): Promise<Firewall> {
  if (kept && now - kept.at < KEEP_MS) return kept.value;
  let value: Firewall = { platform: 'other', state: 'unknown' };
  if (inShell()) {
    try {
      const r = await shell.firewallStatus();
      value = { platform: r.platform, state: r.state };
    } catch {
      value = { platform: 'other', state: 'unknown' };
    }
  }
  kept = { at: now, value };
  return value;
}

export function DevicesScreen() {
  const devices = useData(bo.devices);
  const floor = useData(() => bo.floor().catch(() => ({ areas: [], tables: [] }) as Floor));
  const [pairing, setPairing] = useState(false);
  useLive(['devices'], () => void devices.reload());
  useEvery(pairing ? 2000 : 15000, () => void devices.reload());
  return (
    <Page title={t('bo.dev.title')} actions={!pairing && <Button variant="primary" onClick={() => setPairing(true)}>{t('bo.dev.pair')}</Button>}>
      {pairing && <PairingPanel devices={devices.data} onClose={() => setPairing(false)} />}
      <FirewallPanel />
      <Loading of={devices}>{(list) => <DeviceList list={list} floor={floor.data} reload={devices.reload} />}</Loading>
    </Page>
  );
}

function FirewallPanel() {
  const [fw, setFw] = useState<Firewall | null>(null);
  const [msg, setMsg] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    void firewallStatus().then(setFw);
  }, []);
  useEvery(KEEP_MS, () => void firewallStatus().then(setFw));
  if (!fw) return null;
  const platforms = fw.platform === 'other' ? ['windows', 'macos', 'linux'] : [fw.platform];
  return (
    <section class="card stack bo-pane" aria-label={t('bo.fw.title')}>
      <h2>{t('bo.fw.title')}</h2>
      {fw.state === 'ok' && <Banner kind="ok">{t('bo.fw.ok')}</Banner>}
      {fw.platform === 'windows' && fw.state === 'missing' && (
        <Banner kind="warn">
          <span class="grow">{t('bo.fw.missing')}</span>
          <Button variant="primary" busy={busy} onClick={async () => {
            setBusy(true);
            setMsg(null);
            try {
              const r = await shell.fixFirewall();
              const value = { platform: r.platform, state: r.state };
              kept = { at: Date.now(), value };
              setFw(value);
            } catch (e) {
              const err = toAppError(e);
              setMsg(err.code === 'firewall_not_changed' ? t('bo.fw.notChanged') : err.message || errorText(err));
            } finally {
              setBusy(false);
            }
          }}>{t('bo.fw.fix')}</Button>
        </Banner>
      )}
      {msg && <Banner kind="error">{msg}</Banner>}
      {fw.state !== 'ok' && (
        <details>
          <summary>{t('bo.fw.guide')}</summary>
          {platforms.map((p) => (
            <div key={p} class="stack">
              <h3>{t(`bo.fw.${p}`)}</h3>
              <p>{t(`bo.fw.steps.${p}`)}</p>
            </div>
          ))}
        </details>
      )}
    </section>
  );
}

function PairingPanel({ devices, onClose }: { devices: Device[] | null; onClose: () => void }) {
  const [code, setCode] = useState<PairingCode | null>(null);
  const [error, setError] = useState<AppError | null>(null);
  const [now, setNow] = useState(Date.now());
  const known = useRef<Set<string> | null>(null);
  const [joined, setJoined] = useState<Device[]>([]);
  const issue = async () => {
    setError(null);
    try {
      setCode(await bo.pairingCode());
      setNow(Date.now());
    } catch (e) {
      setError(toAppError(e));
    }
  };
  useEffect(() => {
    void issue();
    return () => {
      void bo.cancelPairingCode().catch(() => {});
    };
  }, []);
  useEvery(1000, () => setNow(Date.now()));
  useEffect(() => {
    if (!devices) return;
    if (!known.current) {
      known.current = new Set(devices.map((d) => d.id));
      return;
    }
    const fresh = devices.filter((d) => !known.current!.has(d.id));
    if (fresh.length) {
      fresh.forEach((d) => known.current!.add(d.id));
      setJoined((j) => [...fresh, ...j]);
    }
  }, [devices]);
  const left = code ? Math.max(0, code.expiresAt - now) : 0;
  const expired = code !== null && left === 0;
  const link = code ? pairingLink(code) : null;
  const mmss = `${Math.floor(left / 60000)}:${String(Math.floor((left % 60000) / 1000)).padStart(2, '0')}`;
  const qr = link && !expired ? qrPath(link) : null;
  return (
    <section class="card stack bo-pane" aria-label={t('bo.dev.pairTitle')}>
      <div class="row spread">
        <h2>{t('bo.dev.pairTitle')}</h2>
        <div class="row">
          <Button onClick={issue}>{t('bo.dev.newCode')}</Button>
          <Button variant="ghost" onClick={async () => {
            await bo.cancelPairingCode().catch(() => {});
            onClose();
          }}>{t('bo.dev.closePair')}</Button>
        </div>
      </div>
      <ErrorNote error={error} />
      {joined.map((d) => <Banner key={d.id} kind="ok">{t('bo.dev.joined', { name: d.name })}</Banner>)}
      {code && (
        <div class="row bo-pairing">
          <div class="stack grow">
            <p>{t('bo.dev.pairHow')}</p>
            <output class="bo-code" aria-label={t('bo.dev.code')} data-expired={expired ? 'true' : 'false'}>
              {`${code.code.slice(0, 3)} ${code.code.slice(3)}`}
            </output>
            <p role="timer" aria-live="off" aria-label={t('bo.dev.timeLeft')}>
              {expired ? t('bo.dev.expired') : t('bo.dev.validFor', { time: mmss })}
            </p>
            {code.addresses.length > 0 && <p class="muted">{t('bo.dev.addresses', { list: code.addresses.join(', '), port: code.port ?? '—' })}</p>}
            {!link && <p class="muted">{t('bo.dev.noLink')}</p>}
          </div>
          {qr && (
            <svg class="bo-qr" viewBox={`0 0 ${qr.size} ${qr.size}`} role="img" aria-label={t('bo.dev.qr')} shape-rendering="crispEdges">
              <title>{link}</title>
              <rect width={qr.size} height={qr.size} fill="#fff" />
              <path d={qr.d} fill="#000" />
            </svg>
          )}
        </div>
      )}
    </section>
  );
}

function DeviceList({ list, floor, reload }: { list: Device[]; floor: Floor | null; reload: () => Promise<void> }) {
  const [error, setError] = useState<AppError | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const act = useAction(setError);
  if (!list.length) return <p class="muted">{t('bo.dev.none')}</p>;
  return (
    <section class="card stack bo-pane" aria-label={t('bo.dev.list')}>
      <h2>{t('bo.dev.list')}</h2>
      <ErrorNote error={error} />
      <table class="bo-table">
        <thead>
          <tr>
            <th scope="col">{t('bo.name')}</th>
            <th scope="col">{t('bo.dev.kind')}</th>
            <th scope="col">{t('bo.dev.state')}</th>
            <th scope="col">{t('bo.dev.pairedBy')}</th>
            <th scope="col">{t('bo.dev.table')}</th>
            <th scope="col"><span class="sr-only">{t('bo.actions')}</span></th>
          </tr>
        </thead>
        <tbody>
          {list.map((d) => (
            <>
              <tr key={d.id} class="bo-tr">
                <td>{d.name}</td>
                <td>{t(`bo.dev.kind.${d.kind}`)}</td>
                <td>
                  <span class="live-dot" data-state={d.online ? 'live' : 'down'} aria-hidden="true" />{' '}
                  {d.online ? t('bo.dev.online') : d.lastSeenAt ? t('bo.dev.seen', { when: dateTime(d.lastSeenAt) }) : t('bo.dev.offline')}
                </td>
                <td>{d.pairedByName ?? '—'}</td>
                <td>{d.kind === 'table' ? d.tableName ?? t('bo.dev.noTable') : '—'}</td>
                <td class="bo-actions">
                  <Button variant="ghost" aria-label={t('bo.editNamed', { name: d.name })} onClick={() => setEditing(editing === d.id ? null : d.id)}>{t('bo.edit')}</Button>
                  <ConfirmButton label={t('bo.dev.revoke')} question={t('bo.dev.revokeQ', { name: d.name })} onConfirm={async () => {
                    await act(() => bo.revokeDevice(d.id));
                    await reload();
                  }} />
                </td>
              </tr>
              {editing === d.id && (
                <tr key={`${d.id}-edit`}>
                  <td colSpan={6}>
                    <DeviceForm device={d} floor={floor} onDone={async () => { setEditing(null); await reload(); }} />
                  </td>
                </tr>
              )}
            </>
          ))}
        </tbody>
      </table>
    </section>
  );
}

function DeviceForm({ device, floor, onDone }: { device: Device; floor: Floor | null; onDone: () => void }) {
  const f = useForm({ name: device.name, tableId: device.tableId ?? '', orderMode: device.orderMode as 'confirm' | 'kitchen' });
  const tables = floor?.tables ?? [];
  const areaName = (id: string) => floor?.areas.find((a) => a.id === id)?.name ?? '';
  const save = async () => {
    const body: { name: string; tableId?: string | null; orderMode?: 'confirm' | 'kitchen' } = { name: f.v.name };
    if (device.kind === 'table') {
      if (f.v.tableId) body.tableId = f.v.tableId;
      body.orderMode = f.v.orderMode;
    }
    const r = await f.submit(() => bo.updateDevice(device.id, body));
    if (r) onDone();
  };
  return (
    <form class="stack bo-inset" aria-label={t('bo.editNamed', { name: device.name })} onSubmit={(e) => { e.preventDefault(); void save(); }}>
      <div class="bo-grid">
        <TextField label={t('bo.name')} value={f.v.name} onValue={(x) => f.set('name', x)} error={f.err('name')} />
        {device.kind === 'table' && (
          <>
            <SelectField label={t('bo.dev.table')} value={f.v.tableId} onValue={(x) => f.set('tableId', x)} error={f.err('tableId')}
              options={[{ value: '', label: t('bo.dev.noTable') }, ...tables.map((x) => ({ value: x.id, label: `${areaName(x.areaId)} · ${x.name}` }))]} />
            <SelectField label={t('bo.dev.orderMode')} value={f.v.orderMode} onValue={(x) => f.set('orderMode', x as 'confirm' | 'kitchen')} error={f.err('orderMode')}
              options={[{ value: 'confirm', label: t('bo.dev.mode.confirm') }, { value: 'kitchen', label: t('bo.dev.mode.kitchen') }]} />
          </>
        )}
      </div>
      {f.error && <Banner kind="error">{errorText(f.error)}</Banner>}
      <div class="row">
        <Button variant="primary" type="submit" busy={f.busy}>{t('bo.save')}</Button>
        <Button variant="ghost" onClick={onDone}>{t('bo.cancel')}</Button>
      </div>
    </form>
  );
}
