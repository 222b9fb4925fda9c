// The signed-in top bar: one row that fits the window's smallest size in both
// languages. The restaurant's and the person's names are contained; the tabs
// that do not fit go into a "More" menu (the current one always shows), so
// every screen stays one or two presses away and nothing scrolls sideways.
import { signal } from '@preact/signals';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Button, Name } from '../ui';
import { t } from './i18n';
import { allBarItems } from './phases';
import { liveState } from './realtime';
import { currentTab, navigate, route, type Screen } from './router';
import { signOut } from './session';
import { place, session } from './state';

export const deviceDialog = signal(false);

/** The feed's state: a dot while live, words when it is not. */
function LiveDot() {
  const s = liveState.value;
  return (
    <span class="live" role="status">
      <span class="live-dot" data-state={s} aria-hidden="true" />
      <span class={s === 'live' ? 'sr-only' : 'live-text'}>{t(`app.live.${s}`)}</span>
    </span>
  );
}

const tabPath = (tab: Screen) => tab.path.replace(/\/:.*$/, '');

/** How many of the tabs fit in `room` px, the current one kept in. */
export function fitTabs(widths: number[], room: number, moreWidth: number, gap: number, current: number): number[] {
  const total = widths.reduce((a, w) => a + w, 0) + gap * Math.max(0, widths.length - 1);
  if (total <= room) return widths.map((_, i) => i);
  const shown: number[] = [];
  let used = moreWidth;
  const cur = current >= 0 ? widths[current] + gap : 0;
  used += cur;
  for (let i = 0; i < widths.length; i++) {
    if (i === current) continue;
    if (used + widths[i] + gap > room) break;
    used += widths[i] + gap;
    shown.push(i);
  }
  if (current >= 0) shown.push(current);
  return shown.sort((a, b) => a - b);
}

function Tabs({ mine }: { mine: Screen[] }) {
  const path = route.value;
  const highlighted = currentTab(path, mine);
  const nav = useRef<HTMLElement>(null);
  const measure = useRef<HTMLDivElement>(null);
  const [shown, setShown] = useState<number[] | null>(null);
  const [open, setOpen] = useState(false);
  const labels = mine.map((tab) => t(tab.tab!.label));
  const current = highlighted ? mine.indexOf(highlighted) : -1;
  const key = labels.join('|') + '#' + current;

  const fit = () => {
    const box = nav.current;
    const m = measure.current;
    if (!box || !m) return;
    const cells = Array.from(m.children) as HTMLElement[];
    const widths = cells.slice(0, labels.length).map((c) => Math.ceil(c.getBoundingClientRect().width));
    const more = cells[labels.length] ? Math.ceil(cells[labels.length].getBoundingClientRect().width) : 80;
    const next = fitTabs(widths, box.clientWidth, more, 4, current);
    setShown((old) => (old && old.join() === next.join() ? old : next));
  };
  useLayoutEffect(fit, [key]);
  useEffect(() => {
    const box = nav.current;
    if (!box || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => fit());
    ro.observe(box);
    return () => ro.disconnect();
  }, [key]);
  useEffect(() => setOpen(false), [path]);
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && setOpen(false);
    const onDown = (e: Event) => {
      if (nav.current && e.target instanceof Node && !nav.current.contains(e.target)) setOpen(false);
    };
    document.addEventListener('keydown', onKey);
    document.addEventListener('pointerdown', onDown);
    return () => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('pointerdown', onDown);
    };
  }, [open]);

  const visible = shown ?? mine.map((_, i) => i);
  const hidden = mine.map((_, i) => i).filter((i) => !visible.includes(i));
  const tabButton = (i: number, cls: string) => {
    const tab = mine[i];
    return (
      <button key={tab.path} class={cls} aria-current={highlighted === tab ? 'page' : undefined} onClick={() => navigate(tabPath(tab))}>
        {labels[i]}
      </button>
    );
  };
  return (
    <nav class="tabs" aria-label={t('app.mainNav')} ref={nav}>
      <div class="tabs-measure" aria-hidden="true" ref={measure}>
        {labels.map((l, i) => (
          <span key={i} class="tab">
            {l}
          </span>
        ))}
        <span class="tab">{t('app.more')} ▾</span>
      </div>
      {visible.map((i) => tabButton(i, 'tab'))}
      {hidden.length > 0 && (
        <div class="more">
          <button class="tab" aria-expanded={open ? 'true' : 'false'} aria-controls="topbar-more" onClick={() => setOpen(!open)}>
            {t('app.more')} <span aria-hidden="true">▾</span>
          </button>
          {open && (
            <div class="card more-list" id="topbar-more">
              {hidden.map((i) => tabButton(i, 'tab more-item'))}
            </div>
          )}
        </div>
      )}
    </nav>
  );
}

export function TopBar({ mine }: { mine: Screen[] }) {
  const s = session.value!;
  return (
    <header class="topbar">
      <span class="topbar-name">
        <Name text={place.value?.name ?? t('app.name')} />
      </span>
      <Tabs mine={mine} />
      {allBarItems().map((Item, i) => (
        <Item key={i} />
      ))}
      <LiveDot />
      <Button variant="ghost" class="topbar-device" onClick={() => (deviceDialog.value = true)}>
        {t('app.device')}
      </Button>
      <span class="topbar-person muted" aria-hidden="true">
        <Name text={s.staff.name} />
      </span>
      <Button variant="primary" onClick={signOut} aria-label={t('app.lockLabel', { name: s.staff.name })}>
        {t('app.lock')}
      </Button>
    </header>
  );
}
