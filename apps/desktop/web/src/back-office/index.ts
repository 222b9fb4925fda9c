// The back office registers its screens; their code loads on first use.
import { logError, registerMessages, registerScreen, t, type ScreenProps } from '../app';
import { h } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Banner, Spinner } from '../ui';
import { anySection } from './sections';

// The tab's name is needed before the back office loads; its other texts come with it.
registerMessages({ es: { 'bo.tab': 'Gestión', 'bo.loading': 'Cargando…' }, en: { 'bo.tab': 'Back office', 'bo.loading': 'Loading…' } });

type OfficeProps = { section?: string; productId?: string; query: URLSearchParams };
let loaded: ((p: OfficeProps) => unknown) | null = null;

function Lazy(props: OfficeProps) {
  const [failed, setFailed] = useState(false);
  const [, setReady] = useState(!!loaded);
  useEffect(() => {
    if (loaded) return;
    import('./office').then(
      (m) => {
        loaded = m.default as (p: OfficeProps) => unknown;
        setReady(true);
      },
      (e) => {
        logError('back office load', e);
        setFailed(true);
      },
    );
  }, []);
  if (failed) return h(Banner, { kind: 'error', children: t('error.internal') });
  return loaded ? h(loaded as never, props) : h(Spinner, { label: t('bo.loading') });
}

const entry = ({ query }: ScreenProps) => h(Lazy, { query });
const section = ({ params, query }: ScreenProps) => h(Lazy, { section: params.section, query });
const product = ({ params, query }: ScreenProps) => h(Lazy, { section: 'menu', productId: params.id, query });

// A person without the rights gets the back office's own refusal, which says why.
registerScreen({ path: 'office', component: entry, allowed: anySection, refusal: entry, tab: { label: 'bo.tab', order: 90 } });
registerScreen({ path: 'office/:section', component: section });
registerScreen({ path: 'office/menu/product/:id', component: product });
