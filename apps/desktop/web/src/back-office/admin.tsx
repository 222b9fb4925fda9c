// Activity (the audit log), backups with their schedule and restore, and the
// online-ordering plugin.
import { dateTime, inShell, shell, t, toAppError, type AppError } from '../app';
import { useEffect, useState } from 'preact/hooks';
import { Banner, Button, Checkbox, SelectField, TextField } from '../ui';
import { bo, type AuditEntry, type BackupOverview, type BackupSettings, type PluginInfo } from './api';
import { ConfirmButton, ErrorNote, FormError, Loading, Page, parseWhole, useData, useEvery, useForm } from './kit';

const PAGE = 50;

export function ActivityScreen() {
  const [rows, setRows] = useState<AuditEntry[]>([]);
  const [more, setMore] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<AppError | null>(null);
  const load = async (before?: number) => {
    setBusy(true);
    setError(null);
    try {
      const page = await bo.audit(before);
      setRows((old) => (before === undefined ? page : [...old, ...page]));
      setMore(page.length === PAGE);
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
    <Page title={t('bo.act.title')}>
      <ErrorNote error={error} onRetry={() => load()} />
      {rows.length === 0 && !busy && !error && <p class="muted">{t('bo.act.none')}</p>}
      <table class="bo-table" aria-label={t('bo.act.title')}>
        <thead>
          <tr>
            <th scope="col">{t('bo.when')}</th>
            <th scope="col">{t('bo.who')}</th>
            <th scope="col">{t('bo.act.what')}</th>
            <th scope="col">{t('bo.act.approved')}</th>
            <th scope="col">{t('bo.act.details')}</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((e) => (
            <tr key={e.id} class="bo-tr">
              <td>{dateTime(e.createdAt)}</td>
              <td>{e.staffName ?? '—'}</td>
              <td>{actionText(e.action)}</td>
              <td>{e.approverName ?? ''}</td>
              <td class="bo-details">{detailsText(e.details)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {more && <div><Button busy={busy} onClick={() => load(rows[rows.length - 1].createdAt)}>{t('bo.loadMore')}</Button></div>}
    </Page>
  );
}

function actionText(action: string): string {
  const key = `bo.act.${action}`;
  const text = t(key);
  return text === key ? action : text;
}

function detailsText(d: unknown): string {
  if (d === null || d === undefined) return '';
  if (typeof d !== 'object') return String(d);
  return Object.entries(d as Record<string, unknown>)
    .filter(([, v]) => v !== null && v !== undefined && typeof v !== 'object')
    .map(([k, v]) => `${k}: ${String(v)}`)
    .join(' · ');
}

export function BackupsScreen() {
  const data = useData(bo.backups);
  const [error, setError] = useState<AppError | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [staged, setStaged] = useState<{ restaurant: string | null } | null>(null);
  const take = async () => {
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      const f = await bo.createBackup();
      setNote(t('bo.bk.taken', { name: f.name }));
      await data.reload();
    } catch (e) {
      setError(toAppError(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Page title={t('bo.bk.title')} actions={<Button variant="primary" busy={busy} onClick={take}>{t('bo.bk.take')}</Button>}>
      <ErrorNote error={error} />
      {note && <Banner kind="ok">{note}</Banner>}
      {staged && (
        <Banner kind="warn">
          <span class="grow">{t('bo.bk.staged', { name: staged.restaurant ?? '—' })}</span>
          {inShell() && <Button variant="primary" onClick={() => shell.restartApp().catch((e) => setError(toAppError(e)))}>{t('bo.bk.restart')}</Button>}
        </Banner>
      )}
      <Loading of={data}>
        {(o) => (
          <>
            <Status o={o} />
            <BackupSettingsForm key={JSON.stringify(o.settings)} settings={o.settings} onSaved={(n) => data.set(n)} />
            <section class="card stack bo-pane" aria-label={t('bo.bk.files')}>
              <h2>{t('bo.bk.files')}</h2>
              {o.files.length === 0 && <p class="muted">{t('bo.bk.none')}</p>}
              <table class="bo-table">
                <thead>
                  <tr>
                    <th scope="col">{t('bo.bk.file')}</th>
                    <th scope="col">{t('bo.when')}</th>
                    <th scope="col">{t('bo.bk.size')}</th>
                    <th scope="col"><span class="sr-only">{t('bo.actions')}</span></th>
                  </tr>
                </thead>
                <tbody>
                  {o.files.map((f) => (
                    <tr key={f.name} class="bo-tr">
                      <td class="bo-mono">{f.name}</td>
                      <td>{f.createdAt ? dateTime(f.createdAt) : '—'}</td>
                      <td>{size(f.sizeBytes)}</td>
                      <td class="bo-actions">
                        <ConfirmButton label={t('bo.bk.restore')} question={t('bo.bk.restoreQ', { name: f.name })} onConfirm={async () => {
                          setError(null);
                          try {
                            const r = await bo.restoreBackup(f.name);
                            setStaged({ restaurant: r.restaurant });
                            await data.reload();
                            if (inShell()) await shell.restartApp();
                          } catch (e) {
                            setError(toAppError(e));
                          }
                        }} />
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </section>
          </>
        )}
      </Loading>
    </Page>
  );
}

function size(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(0)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

function Status({ o }: { o: BackupOverview }) {
  return (
    <section class="card stack bo-pane" aria-label={t('bo.bk.status')}>
      <h2>{t('bo.bk.status')}</h2>
      <p>{o.lastBackupAt ? t('bo.bk.last', { when: dateTime(o.lastBackupAt) }) : t('bo.bk.never')}</p>
      <p class="muted">{t('bo.bk.folder', { folder: o.folder })}</p>
      {o.lastError && <Banner kind="error">{t('bo.bk.lastError', { error: o.lastError })}</Banner>}
      {o.restorePending && <Banner kind="warn">{t('bo.bk.pending')}</Banner>}
    </section>
  );
}

function BackupSettingsForm({ settings, onSaved }: { settings: BackupSettings; onSaved: (o: BackupOverview) => void }) {
  const f = useForm({
    schedule: settings.schedule,
    time: settings.time,
    everyHours: String(settings.everyHours),
    keep: String(settings.keep),
    folder: settings.folder ?? '',
  });
  const [bad, setBad] = useState<Record<string, string>>({});
  const [saved, setSaved] = useState(false);
  return (
    <form class="card stack bo-pane" aria-label={t('bo.bk.schedule')} onSubmit={async (e) => {
      e.preventDefault();
      setSaved(false);
      const b: Record<string, string> = {};
      const everyHours = parseWhole(f.v.everyHours);
      const keep = parseWhole(f.v.keep);
      if (everyHours === null) b.everyHours = t('bo.badWhole');
      if (keep === null) b.keep = t('bo.badWhole');
      setBad(b);
      if (everyHours === null || keep === null) return;
      const body: BackupSettings = {
        schedule: f.v.schedule, time: f.v.time, everyHours, keep,
        folder: f.v.folder.trim() || null,
      };
      const r = await f.submit(() => bo.saveBackupSettings(body));
      if (r) {
        setSaved(true);
        onSaved(r);
      }
    }}>
      <h2>{t('bo.bk.schedule')}</h2>
      <div class="bo-grid">
        <SelectField label={t('bo.bk.when')} value={f.v.schedule} onValue={(x) => f.set('schedule', x as BackupSettings['schedule'])} error={f.err('schedule')}
          options={(['off', 'daily', 'hourly'] as const).map((s) => ({ value: s, label: t(`bo.bk.sched.${s}`) }))} />
        {f.v.schedule === 'daily' && <TextField label={t('bo.bk.time')} type="time" value={f.v.time} onValue={(x) => f.set('time', x)} error={f.err('time')} />}
        {f.v.schedule === 'hourly' && <TextField label={t('bo.bk.everyHours')} inputMode="numeric" value={f.v.everyHours} onValue={(x) => f.set('everyHours', x)} error={bad.everyHours ?? f.err('everyHours')} />}
        <TextField label={t('bo.bk.keep')} inputMode="numeric" value={f.v.keep} onValue={(x) => f.set('keep', x)} error={bad.keep ?? f.err('keep')} />
        <TextField label={t('bo.bk.folderField')} hint={t('bo.bk.folderHint')} value={f.v.folder} onValue={(x) => f.set('folder', x)} error={f.err('folder')} />
      </div>
      <FormError form={f} shown={['schedule', 'time', 'everyHours', 'keep', 'folder']} />
      {saved && <Banner kind="ok">{t('bo.saved')}</Banner>}
      <div><Button variant="primary" type="submit" busy={f.busy}>{t('bo.save')}</Button></div>
    </form>
  );
}

/** Opens a link in the system's browser: the shell hands target=_blank links to it. */
function openExternal(url: string): void {
  window.open(url, '_blank', 'noopener');
}

export function PluginsScreen() {
  const data = useData(bo.plugins);
  const pending = data.data?.some((p) => p.pending) ?? false;
  useEvery(pending ? 2000 : 15000, () => void data.reload());
  return (
    <Page title={t('bo.plg.title')}>
      <Loading of={data}>{(list) => <>{list.map((p) => <PluginCard key={p.id} p={p} reload={data.reload} />)}</>}</Loading>
    </Page>
  );
}

function PluginCard({ p, reload }: { p: PluginInfo; reload: () => Promise<void> }) {
  const [error, setError] = useState<AppError | null>(null);
  const [busy, setBusy] = useState(false);
  const run = async (fn: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await fn();
    } catch (e) {
      setError(toAppError(e));
    } finally {
      setBusy(false);
      await reload();
    }
  };
  const name = t(`bo.plg.${p.id}.name`) === `bo.plg.${p.id}.name` ? p.id : t(`bo.plg.${p.id}.name`);
  return (
    <section class="card stack bo-pane" aria-label={name}>
      <h2>{name}</h2>
      {t(`bo.plg.${p.id}.about`) !== `bo.plg.${p.id}.about` && <p class="muted">{t(`bo.plg.${p.id}.about`)}</p>}
      <Checkbox label={t('bo.plg.enabled', { name })} checked={p.enabled} onValue={(v) => run(() => bo.updatePlugin(p.id, v))} />
      <p role="status">
        {p.connected ? (p.online ? t('bo.plg.online') : t('bo.plg.connectedOffline')) : p.pending ? t('bo.plg.waiting') : t('bo.plg.notConnected')}
      </p>
      <ErrorNote error={error} />
      {p.pending && (
        <div class="stack bo-inset">
          <p>{t('bo.plg.approveHow')}</p>
          <output class="bo-code" aria-label={t('bo.plg.userCode')}>{p.pending.userCode}</output>
          <p class="muted">{t('bo.plg.expires', { time: dateTime(p.pending.expiresAt) })}</p>
          <div class="row">
            <Button variant="primary" onClick={() => openExternal(p.pending!.verifyUrl)}>{t('bo.plg.openPage')}</Button>
            <Button busy={busy} onClick={() => run(() => bo.cancelPluginConnect(p.id))}>{t('bo.plg.cancel')}</Button>
          </div>
        </div>
      )}
      <div class="row">
        {!p.connected && !p.pending && (
          <Button variant="primary" busy={busy} onClick={() => run(async () => {
            const pend = await bo.connectPlugin(p.id);
            if (pend?.verifyUrl) openExternal(pend.verifyUrl);
          })}>{t('bo.plg.connect')}</Button>
        )}
        {p.connected && (
          <ConfirmButton label={t('bo.plg.disconnect')} question={t('bo.plg.disconnectQ', { name })} onConfirm={() => run(() => bo.disconnectPlugin(p.id))} />
        )}
      </div>
    </section>
  );
}
