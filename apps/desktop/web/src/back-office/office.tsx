// The back office: a side list of the sections this person may open, and the
// section. Loaded on demand, so the register's first load stays small.
import { can, navigate, t } from '../app';
import type { ComponentType } from 'preact';
import './messages';
import './office.css';
import { ActivityScreen, BackupsScreen, PluginsScreen } from './admin';
import { DevicesScreen } from './devices';
import { InventoryScreen } from './inventory';
import { Refusal } from './kit';
import { MenuScreen } from './menu';
import { FloorScreen, StaffScreen, StationsScreen } from './people';
import { PrintersScreen } from './printers';
import { ProductScreen } from './product';
import { ReportsScreen } from './reports';
import { SECTIONS, sectionAllowed } from './sections';
import { useEffect } from 'preact/hooks';

const SCREENS: Record<string, ComponentType<{ query?: URLSearchParams }>> = {
  menu: MenuScreen,
  stations: StationsScreen,
  floor: FloorScreen,
  staff: StaffScreen,
  devices: DevicesScreen,
  printers: PrintersScreen,
  inventory: InventoryScreen,
  reports: ReportsScreen,
  activity: ActivityScreen,
  backups: BackupsScreen,
  plugins: PluginsScreen,
};

export default function Office({ section, productId, query }: { section?: string; productId?: string; query: URLSearchParams }) {
  const mine = SECTIONS.filter((s) => sectionAllowed(s, can));
  useEffect(() => {
    if (!section && mine.length) navigate(`office/${mine[0].id}`, true);
  }, [section, mine.length]);
  const current = SECTIONS.find((s) => s.id === section);
  let body;
  if (!mine.length) body = <Refusal permission={null} what={t('bo.title')} />;
  else if (!current) body = null;
  else if (!sectionAllowed(current, can)) body = <Refusal permission={current.need[0]} what={t(`bo.nav.${current.id}`)} />;
  else if (current.id === 'menu' && productId) {
    body = <ProductScreen id={productId} categoryId={query.get('category') ?? ''} />;
  } else {
    const S = SCREENS[current.id];
    body = <S query={query} />;
  }
  return (
    <div class="bo">
      {mine.length > 0 && (
        <nav class="bo-nav" aria-label={t('bo.title')}>
          {mine.map((s) => (
            <button key={s.id} class="bo-nav-item" aria-current={s.id === section ? 'page' : undefined} onClick={() => navigate(`office/${s.id}`)}>
              {t(`bo.nav.${s.id}`)}
            </button>
          ))}
        </nav>
      )}
      <div class="bo-body">{body}</div>
    </div>
  );
}
