import { useEffect } from 'preact/hooks';
import { Banner, Button, CenterPanel, Dialog, SelectField, Spinner, Toasts } from '../ui';
import { api } from './api';
import { t } from './i18n';
import { phaseComponent, allOverlays } from './phases';
import { liveState } from './realtime';
import { match, navigate, route, tabs } from './router';
import { deviceDialog, TopBar } from './TopBar';
import { autoLockMinutes, LOCK_CHOICES, setAutoLockMinutes, watchIdle } from './session';
import { logError, shell } from './shell';
import { phase, start } from './start';
import { can, hubLink, isStation, lockedBecause, session } from './state';

/** Tells people when the hub cannot be reached, and keeps asking it. */
export function HubBanner() {
  const link = hubLink.value;
  useEffect(() => {
    if (link !== 'unreachable') return;
    let timer: ReturnType<typeof setTimeout>;
    // asked every 2 s however long it has been away: back within a couple of seconds of the link's return
    const probe = () => {
      timer = setTimeout(() => {
        api.get('/setup').catch(() => probe());
      }, 2000);
    };
    probe();
    return () => clearTimeout(timer);
  }, [link]);
  if (link === 'certificate') {
    return (
      <Banner kind="error" top>
        <span>{t('app.banner.certificate')}</span>
        <Button onClick={() => shell.leaveHub().catch((e) => logError('leave_hub', e))}>{t('app.banner.pairAgain')}</Button>
      </Banner>
    );
  }
  // one connection state: the banner says what the top bar's status says
  const down = link === 'unreachable' || (phase.value.name !== 'starting' && liveState.value === 'down');
  if (!down) return null;
  return (
    <Banner kind="warn" top>
      {isStation.value ? t('app.banner.unreachable') : t('app.banner.unreachableHub')}
    </Banner>
  );
}

function DeviceDialog() {
  return (
    <Dialog title={t('app.device')} onClose={() => (deviceDialog.value = false)}>
      <SelectField
        label={t('app.autoLock')}
        hint={t('app.autoLock.help')}
        value={String(autoLockMinutes.value)}
        onValue={(v) => setAutoLockMinutes(Number(v))}
        options={LOCK_CHOICES.map((n) => ({ value: String(n), label: n === 0 ? t('app.autoLock.never') : t('app.autoLock.minutes', { n }) }))}
      />
      <div class="row" style={{ justifyContent: 'flex-end' }}>
        <Button variant="primary" onClick={() => (deviceDialog.value = false)}>
          {t('app.close')}
        </Button>
      </div>
    </Dialog>
  );
}

/** The signed-in frame: top bar with the screens of this person, and the screen. */
function Signed() {
  useEffect(watchIdle, []);
  const mine = tabs(can);
  const path = route.value;
  const m = match(path);
  useEffect(() => {
    if (!m && mine.length) navigate(mine[0].path, true);
  }, [path, mine.length]);
  const allowed = m && (!m.screen.allowed || m.screen.allowed(can));
  const Current = allowed ? m!.screen.component : null;
  const Refusal = m && !allowed ? m.screen.refusal : undefined;
  return (
    <>
      <TopBar mine={mine} />
      <main class="main">
        {Current ? (
          <Current params={m!.params} query={m!.query} />
        ) : mine.length === 0 ? (
          <CenterPanel>
            <p>{t('app.nothingHere')}</p>
          </CenterPanel>
        ) : Refusal ? (
          <Refusal params={m!.params} query={m!.query} />
        ) : m && !allowed ? (
          <CenterPanel>
            <p>{t('error.forbidden')}</p>
            <Button onClick={() => navigate(mine[0].path, true)}>{t('app.goHome')}</Button>
          </CenterPanel>
        ) : (
          <CenterPanel>
            <Spinner label={t('app.loading')} />
          </CenterPanel>
        )}
      </main>
      {allOverlays().map((O, i) => (
        <O key={i} />
      ))}
      {deviceDialog.value && <DeviceDialog />}
    </>
  );
}

function Failed({ text }: { text: string }) {
  return (
    <CenterPanel label={t('app.startFailed')}>
      <h1>{t('app.startFailed')}</h1>
      <Banner kind="error">{text}</Banner>
      <p class="muted">{t('app.startFailedHelp')}</p>
      <div class="row">
        <Button variant="primary" onClick={() => shell.restartApp().catch((e) => logError('restart_app', e))}>
          {t('app.restart')}
        </Button>
        <Button onClick={() => void start()}>{t('app.retry')}</Button>
      </div>
    </CenterPanel>
  );
}

function Slot({ name }: { name: 'role' | 'setup' | 'lock' | 'kds' | 'area' }) {
  const C = phaseComponent(name);
  return C ? <C /> : <CenterPanel><Spinner label={t('app.loading')} /></CenterPanel>;
}

export function App() {
  useEffect(() => {
    void start();
  }, []);
  const p = phase.value;
  let body;
  switch (p.name) {
    case 'starting':
      body = <CenterPanel><Spinner label={t('app.loading')} /></CenterPanel>;
      break;
    case 'no-shell':
      body = <CenterPanel><p>{t('app.noShell')}</p></CenterPanel>;
      break;
    case 'waiting':
      body = <CenterPanel><Spinner label={t('app.waitingHub')} /></CenterPanel>;
      break;
    case 'failed':
      body = <Failed text={p.text} />;
      break;
    case 'table':
      body = <CenterPanel><p>{t('app.tableDevice')}</p></CenterPanel>;
      break;
    case 'role':
    case 'setup':
    case 'kds':
    case 'area':
      body = <Slot name={p.name} />;
      break;
    case 'ready':
      body = session.value ? <Signed /> : (
        <>
          {lockedBecause.value === 'ended' && <Banner kind="warn" top>{t('app.lock.ended')}</Banner>}
          <Slot name="lock" />
        </>
      );
      break;
  }
  return (
    <>
      <HubBanner />
      {body}
      <Toasts dismissLabel={t('app.dismiss')} />
    </>
  );
}
