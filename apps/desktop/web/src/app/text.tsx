// Messages around text from data: each name its own isolated run.
import type { JSX } from 'preact';
import { t } from './i18n';
import { Name } from '../ui';

/**
 * A message whose placeholders hold data shown as <Name>: `tn('in.lock.device', { name: deviceName })`
 * gives "Dispositivo: " and the name in its own isolated run. Numbers and
 * `text` params are filled as t() does.
 */
export function tn(key: string, names: Record<string, string | null | undefined>, params: Record<string, string | number> = {}) {
  const template = t(key, params);
  const out: (string | JSX.Element)[] = [];
  let last = 0;
  template.replace(/\{(\w+)\}/g, (m, name: string, at: number) => {
    if (!(name in names)) return m;
    out.push(template.slice(last, at), <Name key={at} text={names[name]} />);
    last = at + m.length;
    return m;
  });
  out.push(template.slice(last));
  return out;
}
