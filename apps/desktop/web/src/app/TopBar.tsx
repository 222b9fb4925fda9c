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
  // the current screen's tab first; when even it does not fit, "More" holds it too
  const withCurrent = current >= 0 && used + widths[current] + gap <= room;
  if (withCurrent) used += widths[current] + gap;
  for (let i = 0; i < widths.length; i++) {
    if (i === current) continue;
    if (used + widths[i] + gap > room) break;
    used += widths[i] + gap;
    shown.push(i);
  }
  if (withCurrent) shown.push(current);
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
  // the menu closed under the focus (a tab picked in it, Escape): the focus stays in the bar
  const refocus = useRef<'current' | 'more' | null>(null);
  useEffect(() => {
    const want = refocus.current;
    if (!want || open) return;
    refocus.current = null;
    requestAnimationFrame(() => {
      const at = document.activeElement;
      if (at && at !== document.body && nav.current?.contains(at)) return;
      const target = want === 'current' ? nav.current?.querySelector<HTMLElement>(':scope > [aria-current="page"]') : null;
      (target ?? nav.current?.querySelector<HTMLElement>('.more > button'))?.focus();
    });
  });
  // Listen as soon as the menu is drawn: an Escape typed right after the click must close it.
  useLayoutEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      refocus.current = 'more';
      setOpen(false);
    };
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

  // a tab that just went (a plugin turned off) is not in the last fit: until the next one, only tabs there are
  const visible = (shown ?? mine.map((_, i) => i)).filter((i) => i < mine.length);
  const hidden = mine.map((_, i) => i).filter((i) => !visible.includes(i));
  const tabButton = (i: number, cls: string) => {
    const tab = mine[i];
    return (
      <button
        key={tab.path}
        class={cls}
        aria-current={highlighted === tab ? 'page' : undefined}
        onClick={() => {
          if (cls.includes('more-item')) refocus.current = 'current';
          navigate(tabPath(tab));
        }}
      >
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
          <button
            class="tab"
            data-holds-current={hidden.includes(current) ? 'true' : undefined}
            aria-expanded={open ? 'true' : 'false'}
            aria-controls="topbar-more"
            onClick={() => setOpen(!open)}
          >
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

/** A gear drawn inline: no icon font is fetched. */
function Gear() {
  return (
    <svg width="24" height="24" viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      <path
        fill="currentColor"
        d="M19.4 13a7.5 7.5 0 0 0 0-2l2.1-1.6-2-3.5-2.5 1a7.6 7.6 0 0 0-1.7-1L15 3.2h-4l-.4 2.7a7.6 7.6 0 0 0-1.7 1l-2.5-1-2 3.5L6.5 11a7.5 7.5 0 0 0 0 2l-2.1 1.6 2 3.5 2.5-1a7.6 7.6 0 0 0 1.7 1l.4 2.7h4l.4-2.7a7.6 7.6 0 0 0 1.7-1l2.5 1 2-3.5zM13 15.5a3.5 3.5 0 1 1 0-7 3.5 3.5 0 0 1 0 7z"
        transform="translate(-1 0)"
      />
    </svg>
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
      <Button variant="ghost" class="topbar-device" onClick={() => (deviceDialog.value = true)} aria-label={t('app.device')} title={t('app.device')}>
        <Gear />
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
