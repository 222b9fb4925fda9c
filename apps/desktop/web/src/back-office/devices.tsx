// Devices: who is paired and online, the pairing code (large, with its time
// left and as a QR code of the pairing link), changes, revocation, and how
// the firewall stands.
import { dateTime, errorText, inShell, shell, t, toAppError, useLoad, useFloor, type AppError, FormView, useDataForm, type FieldDef, RecordTable } from '../app';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Banner, Button, isolate, Name } from '../ui';
import { bo, type Device, type Floor, type PairingCode } from './api';
import { ConfirmButton, ErrorNote, Loading, Page, useAction, useEvery } from './kit';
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
  const devices = useLoad(bo.devices, [], { live: ['devices'] });
  const floor = useFloor();
  const [pairing, setPairing] = useState(false);
  // The LAN listener's port is told only with a pairing code.
  const [port, setPort] = useState<number | null>(null);
  useEvery(pairing ? 2000 : 15000, () => void devices.reload());
  return (
    <Page title={t('bo.dev.title')} actions={!pairing && <Button variant="primary" onClick={() => setPairing(true)}>{t('bo.dev.pair')}</Button>}>
      {pairing && <PairingPanel devices={devices.data ?? null} onClose={() => setPairing(false)} onCode={(c) => setPort(c.port)} />}
      <FirewallPanel port={port} />
      <Loading of={devices}>{(list) => <DeviceList list={list} floor={floor.data ?? null} reload={devices.reload} />}</Loading>
    </Page>
  );
}

function FirewallPanel({ port }: { port: number | null }) {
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
    <section class="card stack pane" aria-label={t('bo.fw.title')}>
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
              <p>{t(`bo.fw.steps.${p}`, { tcp: port ? `TCP ${port}` : t('bo.fw.tcpUnknown'), port: port ?? t('bo.fw.portWord') })}</p>
            </div>
          ))}
        </details>
      )}
    </section>
  );
}

/** The certificate's fingerprint as a joining station shows it: its first 16 digits in fours. */
export const fingerprintText = (fp: string) => (fp.slice(0, 16).match(/.{1,4}/g) ?? []).join(' ');

function PairingPanel({ devices, onClose, onCode }: { devices: Device[] | null; onClose: () => void; onCode: (c: PairingCode) => void }) {
  const [code, setCode] = useState<PairingCode | null>(null);
  const [error, setError] = useState<AppError | null>(null);
  const [now, setNow] = useState(Date.now());
  const known = useRef<Set<string> | null>(null);
  const [joined, setJoined] = useState<Device[]>([]);
  const issue = async () => {
    setError(null);
    try {
      const c = await bo.pairingCode();
      setCode(c);
      onCode(c);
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
    <section class="card stack pane" aria-label={t('bo.dev.pairTitle')}>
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
            {code.fingerprint && (
              <div class="stack inset">
                <p>{t('bo.dev.compare')}</p>
                <output class="bo-fp" aria-label={t('bo.dev.fingerprint')}>{fingerprintText(code.fingerprint)}</output>
              </div>
            )}
            {code.port !== null && code.addresses.length > 0 && (
              <p>{t('bo.dev.addresses', { list: code.addresses.map((a) => (a.includes(':') ? `[${a}]:${code.port}` : `${a}:${code.port}`)).join(', '), port: code.port })}</p>
            )}
            {code.port === null && <p class="muted">{t('bo.dev.noLan')}</p>}
            {!link && code.port !== null && <p class="muted">{t('bo.dev.noLink')}</p>}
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

function DeviceList({ list, floor, reload }: { list: Device[]; floor: Floor | null; reload: () => void }) {
  const [error, setError] = useState<AppError | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const act = useAction(setError);
  if (!list.length) return <p class="muted">{t('bo.dev.none')}</p>;
  return (
    <section class="card stack pane" aria-label={t('bo.dev.list')}>
      <h2>{t('bo.dev.list')}</h2>
      <ErrorNote error={error} />
      <RecordTable
        label={t('bo.dev.list')}
        rows={list}
        rowKey={(d) => d.id}
        columns={[
          { label: t('bo.name'), cell: (d) => <Name text={d.name} /> },
          { label: t('bo.dev.kind'), cell: (d) => t(`bo.dev.kind.${d.kind}`) },
          {
            label: t('bo.dev.state'),
            cell: (d) => (
              <>
                <span class="live-dot" data-state={d.online ? 'live' : 'down'} aria-hidden="true" />{' '}
                {d.online ? t('bo.dev.online') : d.lastSeenAt ? t('bo.dev.seen', { when: dateTime(d.lastSeenAt) }) : t('bo.dev.offline')}
              </>
            ),
          },
          { label: t('bo.dev.pairedBy'), cell: (d) => <Name text={d.pairedByName ?? '—'} /> },
          { label: t('bo.dev.table'), cell: (d) => (d.kind === 'table' ? <Name text={d.tableName ?? t('bo.dev.noTable')} /> : '—') },
          {
            label: t('bo.actions'),
            hidden: true,
            cell: (d) => (
              <>
                <Button variant="ghost" aria-label={t('bo.editNamed', { name: d.name })} onClick={() => setEditing(editing === d.id ? null : d.id)}>{t('bo.edit')}</Button>
                <ConfirmButton label={t('bo.dev.revoke')} question={t('bo.dev.revokeQ', { name: d.name })} onConfirm={async () => {
                  await act(() => bo.revokeDevice(d.id));
                  reload();
                }} />
              </>
            ),
          },
        ]}
        after={(d) => editing === d.id && <DeviceForm device={d} floor={floor} onDone={() => { setEditing(null); reload(); }} />}
      />
    </section>
  );
}

function DeviceForm({ device, floor, onDone }: { device: Device; floor: Floor | null; onDone: () => void }) {
  const tables = floor?.tables ?? [];
  const areaName = (id: string) => floor?.areas.find((a) => a.id === id)?.name ?? '';
  const f = useDataForm(
    [
      { name: 'name', kind: 'text', label: t('bo.name'), required: true, maxLength: 40 },
      ...(device.kind === 'table'
        ? ([
            { name: 'tableId', kind: 'choice', label: t('bo.dev.table'), options: [{ value: '', label: t('bo.dev.noTable') }, ...tables.map((x) => ({ value: x.id, label: `${isolate(areaName(x.areaId))} · ${isolate(x.name)}` }))] },
            { name: 'orderMode', kind: 'choice', label: t('bo.dev.orderMode'), required: true, options: [{ value: 'confirm', label: t('bo.dev.mode.confirm') }, { value: 'kitchen', label: t('bo.dev.mode.kitchen') }] },
          ] as FieldDef[])
        : []),
    ],
    { name: device.name, tableId: device.tableId ?? '', orderMode: device.orderMode },
    `device:${device.id}`,
  );
  const save = async () => {
    const r = await f.submit((v) => {
      const body: { name: string; tableId?: string | null; orderMode?: 'confirm' | 'kitchen' } = { name: v.name as string };
      if (device.kind === 'table') {
        if (v.tableId) body.tableId = v.tableId as string;
        body.orderMode = v.orderMode as 'confirm' | 'kitchen';
      }
      return bo.updateDevice(device.id, body);
    });
    if (r) onDone();
  };
  return <FormView inset form={f} label={t('bo.editNamed', { name: device.name })} onSave={save} onCancel={onDone} />;
}
