// Activity (the audit log), backups with their schedule and restore, and the
// online-ordering plugin.
import { dateTime, inShell, invoke, locale, shell, t, toAppError, useLoad, type AppError, FormView, useDataForm, type FieldDef, RecordTable, usePaged } from '../app';
import { useState } from 'preact/hooks';
import { Banner, Button, Checkbox, Name } from '../ui';
import { bo, type BackupOverview, type BackupSettings, type PluginInfo } from './api';
import { ConfirmButton, ErrorNote, Loading, Page, useEvery } from './kit';
import { OnlineHealth } from '../app/online-health';


export function ActivityScreen() {
  const log = usePaged(bo.audit);
  return (
    <Page title={t('bo.act.title')}>
      <ErrorNote error={log.error} onRetry={log.reload} />
      {!log.busy || log.rows.length ? (
        <RecordTable
          label={t('bo.act.title')}
          rows={log.rows}
          rowKey={(e) => e.id}
          empty={log.error ? undefined : t('bo.act.none')}
          more={log.more}
          columns={[
            { label: t('bo.when'), cell: (e) => dateTime(e.createdAt), nowrap: true },
            { label: t('bo.who'), cell: (e) => <Name text={e.staffName ?? '—'} /> },
            { label: t('bo.act.what'), cell: (e) => actionText(e.action) },
            { label: t('bo.act.approved'), cell: (e) => <Name text={e.approverName ?? ''} /> },
            { label: t('bo.act.details'), cell: (e) => <span class="bo-details">{detailsText(e.action, e.details)}</span> },
          ]}
        />
      ) : null}
    </Page>
  );
}

function actionText(action: string): string {
  const key = `bo.act.${action}`;
  const text = t(key);
  return text === key ? action : text;
}

/** A span of time in hours and minutes ("11 h 0 min", "3 min"). */
function span(ms: number): string {
  const min = Math.round(Math.abs(ms) / 60_000);
  return min >= 60 ? `${Math.floor(min / 60)} h ${min % 60} min` : `${min} min`;
}

function detailsText(action: string, d: unknown): string {
  if (d === null || d === undefined) return '';
  if (typeof d !== 'object') return String(d);
  const o = d as Record<string, unknown>;
  if (action === 'system.clock_jumped' && typeof o.jumpMs === 'number' && typeof o.wallBefore === 'number' && typeof o.wallAfter === 'number') {
    return t(o.jumpMs > 0 ? 'bo.act.jump.forward' : 'bo.act.jump.back', { amount: span(o.jumpMs), from: dateTime(o.wallBefore), to: dateTime(o.wallAfter) });
  }
  if (action === 'payment.clock_behind' && typeof o.behindMs === 'number') {
    return t('bo.act.clockBehind', { number: String(o.number ?? ''), amount: span(o.behindMs) });
  }
  // a restore names the copy it came from and when it was asked for; the folders and ids are the support's
  if (action === 'backup.restored') {
    const file = typeof o.file === 'string' ? o.file.split(/[\\/]/).pop() ?? '' : '';
    return typeof o.stagedAt === 'number' ? t('bo.act.restoredFrom', { file, when: dateTime(o.stagedAt) }) : file;
  }
  return Object.entries(d as Record<string, unknown>)
    .filter(([, v]) => v !== null && v !== undefined && typeof v !== 'object')
    .map(([k, v]) => `${k}: ${String(v)}`)
    .join(' · ');
}

export function BackupsScreen() {
  const data = useLoad(bo.backups);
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
            <BackupSettingsForm key={JSON.stringify(o.settings)} settings={o.settings} onSaved={() => data.reload()} />
            <section class="card stack pane" aria-label={t('bo.bk.files')}>
              <h2>{t('bo.bk.files')}</h2>
              <RecordTable
                label={t('bo.bk.files')}
                rows={o.files}
                empty={t('bo.bk.none')}
                rowKey={(f) => f.name}
                columns={[
                  { label: t('bo.bk.file'), cell: (f) => <span class="bo-mono"><Name text={f.name} /></span> },
                  { label: t('bo.when'), cell: (f) => (f.createdAt ? dateTime(f.createdAt) : '—'), nowrap: true },
                  { label: t('bo.bk.size'), cell: (f) => size(f.sizeBytes), end: true, nowrap: true },
                  {
                    label: t('bo.actions'),
                    hidden: true,
                    cell: (f) => (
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
                    ),
                  },
                ]}
              />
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

/** The newest backup there is: the hub's record of it, or a newer file of the folder (a restore keeps the older record). */
export function lastBackup(o: BackupOverview): number | null {
  const times = [o.lastBackupAt ?? 0, ...o.files.map((f) => f.createdAt ?? 0)];
  const newest = Math.max(...times);
  return newest > 0 ? newest : null;
}

function Status({ o }: { o: BackupOverview }) {
  const last = lastBackup(o);
  return (
    <section class="card stack pane" aria-label={t('bo.bk.status')}>
      <h2>{t('bo.bk.status')}</h2>
      <p>{last ? t('bo.bk.last', { when: dateTime(last) }) : o.files.length ? t('bo.bk.undated', { n: o.files.length }) : t('bo.bk.never')}</p>
      <p class="muted">{t('bo.bk.folder', { folder: o.folder })}</p>
      {o.folderRemadeAt && <Banner kind="warn">{t('bo.bk.remade', { when: dateTime(o.folderRemadeAt) })}</Banner>}
      {o.lastError && <Banner kind="error">{t('bo.bk.lastError', { error: o.lastError })}</Banner>}
      {o.restorePending && <Banner kind="warn">{t('bo.bk.pending')}</Banner>}
      {o.folderProblem && <Banner kind="error">{t('bo.bk.folderProblem', { problem: o.folderProblem })}</Banner>}
      {o.lastRestore && (
        <Banner kind="info">
          {t('bo.bk.restored', { when: dateTime(o.lastRestore.at), file: o.lastRestore.file, aside: o.lastRestore.safetyCopy ?? o.lastRestore.setAside })}
        </Banner>
      )}
    </section>
  );
}

function BackupSettingsForm({ settings, onSaved }: { settings: BackupSettings; onSaved: (o: BackupOverview) => void }) {
  const f = useDataForm(
    (raw) => [
      {
        name: 'schedule', kind: 'choice', label: t('bo.bk.when'), required: true,
        options: (['off', 'daily', 'hourly'] as const).map((x) => ({ value: x, label: t(`bo.bk.sched.${x}`) })),
      },
      ...(raw.schedule === 'daily'
        ? [{ name: 'time', kind: 'text', label: t('bo.bk.time'), hint: t('bo.bk.timeHint'), required: true, check: (v: unknown) => (parseTime(String(v)) ? null : t('bo.bk.badTime')) } as FieldDef]
        : []),
      ...(raw.schedule === 'hourly' ? [{ name: 'everyHours', kind: 'whole', label: t('bo.bk.everyHours'), required: true, min: 1, max: 24 } as FieldDef] : []),
      { name: 'keep', kind: 'whole', label: t('bo.bk.keep'), required: true, min: 1, max: 365 },
      { name: 'folder', kind: 'text', label: t('bo.bk.folderField'), hint: t('bo.bk.folderHint'), maxLength: 500 },
    ],
    { schedule: settings.schedule, time: timeText(settings.time), everyHours: String(settings.everyHours), keep: String(settings.keep), folder: settings.folder ?? '' },
  );
  const [saved, setSaved] = useState(false);
  const save = async () => {
    setSaved(false);
    const r = await f.submit((v) => {
      const body: BackupSettings = {
        schedule: v.schedule as BackupSettings['schedule'],
        time: v.time ? parseTime(String(v.time))! : settings.time,
        everyHours: (v.everyHours as number | undefined) ?? settings.everyHours,
        keep: v.keep as number,
        folder: (v.folder as string | null) ?? null,
      };
      return bo.saveBackupSettings(body);
    });
    if (r) {
      setSaved(true);
      onSaved(r);
    }
  };
  return (
    <FormView standing form={f} label={t('bo.bk.schedule')} title={t('bo.bk.schedule')} onSave={save} after={saved && !f.dirty && <Banner kind="ok">{t('bo.saved')}</Banner>} />
  );
}

/**
 * "HH:MM" of the hub as the restaurant's language writes a time of day
 * ("23:30"; "11:30 PM" in English), whatever the browser's language.
 */
export function timeText(hhmm: string): string {
  const m = /^(\d{1,2}):(\d{2})$/.exec(hhmm);
  if (!m) return hhmm;
  const h = Number(m[1]);
  if (locale.value !== 'en') return `${String(h).padStart(2, '0')}:${m[2]}`;
  return `${h % 12 === 0 ? 12 : h % 12}:${m[2]} ${h < 12 ? 'AM' : 'PM'}`;
}

/** A typed time of day ("23:30", "9.05", "11:30 pm") as the hub's "HH:MM"; null when it is none. */
export function parseTime(text: string): string | null {
  const m = /^\s*(\d{1,2})(?:[:.h](\d{2}))?\s*(a\.?\s?m\.?|p\.?\s?m\.?)?\s*$/i.exec(text);
  if (!m) return null;
  let h = Number(m[1]);
  const min = Number(m[2] ?? '0');
  if (min > 59) return null;
  if (m[3]) {
    if (h < 1 || h > 12) return null;
    h = (h % 12) + (/^p/i.test(m[3]) ? 12 : 0);
  } else if (h > 23) return null;
  return `${String(h).padStart(2, '0')}:${String(min).padStart(2, '0')}`;
}

/** Opens a web address in the system's browser: through the shell in its window, else a new tab. */
async function openExternal(url: string): Promise<void> {
  if (!/^https?:\/\//i.test(url)) return;
  if (inShell()) await invoke<null>('opener:open-url', { url });
  else window.open(url, '_blank', 'noopener');
}

export function PluginsScreen() {
  const data = useLoad(bo.plugins);
  const pending = data.data?.some((p) => p.pending) ?? false;
  useEvery(pending ? 2000 : 15000, () => void data.reload());
  return (
    <Page title={t('bo.plg.title')}>
      <Loading of={data}>{(list) => <>{list.map((p) => <PluginCard key={p.id} p={p} reload={data.reload} />)}</>}</Loading>
    </Page>
  );
}

function PluginCard({ p, reload }: { p: PluginInfo; reload: () => void }) {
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
    <section class="card stack pane" aria-label={name}>
      <h2>{name}</h2>
      {t(`bo.plg.${p.id}.about`) !== `bo.plg.${p.id}.about` && <p class="muted">{t(`bo.plg.${p.id}.about`)}</p>}
      <Checkbox label={t('bo.plg.enabled', { name })} checked={p.enabled} onValue={(v) => run(() => bo.updatePlugin(p.id, v))} />
      <p role="status">
        {p.connected
          ? (p.health?.api === 'failing' || (p.health?.waitingSince ?? null) !== null
            ? t('bo.plg.connectedTrouble')
            : p.online ? t('bo.plg.online') : t('bo.plg.connectedOffline'))
          : p.pending ? t('bo.plg.waiting') : t('bo.plg.notConnected')}
      </p>
      {p.connected && p.health && <OnlineHealth h={p.health} />}
      <ErrorNote error={error} />
      {p.pending && (
        <div class="stack inset">
          <p>{t('bo.plg.approveHow')}</p>
          <output class="bo-code" aria-label={t('bo.plg.userCode')}>{p.pending.userCode}</output>
          <p class="muted">{t('bo.plg.expires', { time: dateTime(p.pending.expiresAt) })}</p>
          <p>
            {t('bo.plg.orVisit')}{' '}
            <a class="bo-mono" href={p.pending.verifyUrl} target="_blank" rel="noopener">{p.pending.verifyUrl}</a>
          </p>
          <div class="row">
            <Button variant="primary" onClick={() => openExternal(p.pending!.verifyUrl).catch((e) => setError(toAppError(e)))}>{t('bo.plg.openPage')}</Button>
            <Button busy={busy} onClick={() => run(() => bo.cancelPluginConnect(p.id))}>{t('bo.plg.cancel')}</Button>
          </div>
        </div>
      )}
      <div class="row">
        {!p.connected && !p.pending && (
          <Button variant="primary" busy={busy} onClick={() => run(async () => {
            const pend = await bo.connectPlugin(p.id);
            if (pend?.verifyUrl) await openExternal(pend.verifyUrl);
          })}>{t('bo.plg.connect')}</Button>
        )}
        {p.connected && (
          <ConfirmButton label={t('bo.plg.disconnect')} question={t('bo.plg.disconnectQ', { name })} onConfirm={() => run(() => bo.disconnectPlugin(p.id))} />
        )}
      </div>
    </section>
  );
}
