// Where the board is shown: a kitchen-display device, an area window, and the
// kitchen tab of the POS for people who use the kitchen screens.
import { useEffect, useState } from 'preact/hooks';
import {
  api,
  errorText,
  inShell,
  logError,
  phaseComponent,
  place,
  restoreSessionFromStorage,
  session,
  shell,
  t,
  toAppError,
  useLoad,
  useWorkAreas,
  type SessionInfo,
  type SetupStatus,
} from '../app';
import { Banner, Button, CenterPanel, Spinner, Tile, toast } from '../ui';
import { openScreenSession, type Handoff } from './api';
import { Board } from './Board';

function readKey(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
function writeKey(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // kept for this run only
  }
}

const KDS_KEY = 'tavlo.kds.station';

/** A kitchen-display device: straight to its board; the work area is kept here. */
export function KdsScreen() {
  const [chosen, setChosen] = useState<string | null>(() => readKey(KDS_KEY));
  const setup = useLoad(() => api.get<SetupStatus>('/setup'), [], { live: ['system'] });
  useEffect(() => {
    if (setup.data?.location) place.value = setup.data.location;
  }, [setup.data]);
  if (setup.data && !setup.data.completed) {
    return (
      <CenterPanel>
        <p>{t('kit.notSetUp')}</p>
      </CenterPanel>
    );
  }
  if (!setup.data) return <CenterPanel><Spinner label={t('app.loading')} /></CenterPanel>;
  if (chosen === null) {
    return (
      <AreaChoice
        onChoose={(id) => {
          const v = id ?? 'all';
          writeKey(KDS_KEY, v);
          setChosen(v);
        }}
      />
    );
  }
  const stationId = chosen === 'all' ? null : chosen;
  return (
    <Board
      stationId={stationId}
      showLive
      onStation={(id) => {
        const v = id ?? 'all';
        writeKey(KDS_KEY, v);
        setChosen(v);
      }}
    />
  );
}

function AreaChoice({ onChoose }: { onChoose: (id: string | null) => void }) {
  const stations = useWorkAreas();
  return (
    <CenterPanel wide label={t('kit.chooseArea')}>
      <h1>{t('kit.chooseArea')}</h1>
      <p class="muted">{t('kit.chooseAreaHelp')}</p>
      {stations.error && <Banner kind="error">{errorText(stations.error)}</Banner>}
      <div class="tiles">
        {(stations.data ?? []).map((s) => (
          <Tile key={s.id} name={s.name} onClick={() => onChoose(s.id)} />
        ))}
        <Tile name={t('kit.all')} onClick={() => onChoose(null)} />
      </div>
    </CenterPanel>
  );
}

/**
 * An area window: its session and work area come from the handoff of the main
 * window, or, after a reload, from what the window kept and its address.
 */
export function AreaPage() {
  const [state, setState] = useState<'starting' | 'ready' | 'ended'>('starting');
  const [stationId, setStationId] = useState<string | null>(null);
  useEffect(() => {
    let cancelled = false;
    (async () => {
      const q = new URLSearchParams(location.search).get('station');
      let station: string | null = q && q !== 'all' ? q : null;
      try {
        const raw = await shell.takeAreaHandoff();
        if (raw) {
          const h = JSON.parse(raw) as Handoff;
          station = h.stationId ?? null;
          session.value = { token: h.session.token, expiresAt: h.session.expiresAt, staff: h.session.staff, permissions: h.session.permissions };
        }
      } catch (e) {
        logError('take_area_handoff', e);
      }
      if (!session.value) {
        const kept = restoreSessionFromStorage();
        if (kept) {
          try {
            const info = await api.get<SessionInfo>('/sessions/current', undefined, { staffSession: kept.token });
            session.value = { ...kept, staff: info.staff, permissions: info.permissions };
          } catch {
            session.value = null;
          }
        }
      }
      if (!cancelled) {
        setStationId(station);
        setState('ready');
      }
    })();
    return () => {
      cancelled = true;
    };
  }, []);

  // The window's session ended (signed out, expired, the person switched off): close the window.
  const [had, setHad] = useState(false);
  useEffect(() => {
    if (session.value) setHad(true);
    else if (had) {
      setState('ended');
      window.close();
    }
  }, [session.value]);
  // A quiet kitchen sends nothing that would learn of the expiry: end it on time.
  useEffect(() => {
    const s = session.value;
    if (!s) return;
    const timer = setTimeout(() => {
      if (session.value === s) session.value = null;
    }, Math.max(0, s.expiresAt - Date.now()));
    return () => clearTimeout(timer);
  }, [session.value]);

  if (state === 'starting') return <CenterPanel><Spinner label={t('app.loading')} /></CenterPanel>;
  if (state === 'ended') {
    return (
      <CenterPanel>
        <p>{t('kit.windowEnded')}</p>
      </CenterPanel>
    );
  }
  if (!session.value) {
    const Lock = phaseComponent('lock');
    return Lock ? <Lock /> : null;
  }
  return <Board stationId={stationId} showLive />;
}

const TAB_KEY = 'tavlo.kitchen.station';

/** The kitchen tab of the POS: the person's own work area first. */
export function KitchenTab() {
  const own = session.value?.staff.stationId ?? null;
  const [chosen, setChosen] = useState<string>(() => own ?? readKey(TAB_KEY) ?? 'all');
  const stationId = chosen === 'all' ? null : chosen;
  const stations = useWorkAreas();
  const [opening, setOpening] = useState(false);

  const openWindow = async () => {
    setOpening(true);
    try {
      const name = stationId === null ? t('kit.all') : stations.data?.find((s) => s.id === stationId)?.name ?? t('kit.board');
      if (!inShell()) {
        window.open(`area?station=${encodeURIComponent(stationId ?? 'all')}`, '_blank');
        return;
      }
      const s = await openScreenSession(stationId);
      const handoff: Handoff = { session: s, stationId, name };
      await shell.openAreaWindow(stationId, `tavlo · ${name}`, JSON.stringify(handoff));
    } catch (e) {
      const err = toAppError(e);
      logError('open_area_window', err);
      toast(errorText(err), 'error');
    } finally {
      setOpening(false);
    }
  };

  return (
    <Board
      stationId={stationId}
      onStation={(id) => {
        const v = id ?? 'all';
        writeKey(TAB_KEY, v);
        setChosen(v);
      }}
      extra={
        <Button onClick={openWindow} busy={opening} title={t('kit.ownWindowHelp')}>
          {t('kit.ownWindow')}
        </Button>
      }
    />
  );
}
