// Printers with their live status, their settings, the Bluetooth scan, the
// test page, and the receipt's header, footer and automatic printing.
import { can, t, toAppError, type AppError } from '../app';
import { useState } from 'preact/hooks';
import { Banner, Button, Checkbox, SelectField, TextField } from '../ui';
import { bo, type BluetoothDevice, type Printer, type PrinterInput, type PrinterKind, type ReceiptSettings } from './api';
import { ConfirmButton, ErrorNote, FormError, Loading, Page, useAction, useData, useEvery, useForm } from './kit';

export function PrintersScreen() {
  const printers = useData(bo.printers);
  const status = useData(bo.printerStatus);
  const mine = can('manage_settings');
  const [editing, setEditing] = useState<Printer | 'new' | null>(null);
  const [error, setError] = useState<AppError | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const act = useAction(setError);
  useEvery(10_000, () => void status.reload());
  const online = (id: string) => status.data?.find((s) => s.id === id)?.online;
  return (
    <Page title={t('bo.prn.title')} actions={mine && <Button variant="primary" onClick={() => setEditing('new')}>{t('bo.prn.new')}</Button>}>
      {!mine && <Banner kind="info">{t('bo.prn.ownerOnly')}</Banner>}
      <ErrorNote error={error} />
      {note && <Banner kind="ok">{note}</Banner>}
      {editing && (
        <PrinterForm printer={editing === 'new' ? null : editing} onDone={async () => {
          setEditing(null);
          await printers.reload();
          await status.reload();
        }} />
      )}
      <Loading of={printers}>
        {(list) =>
          list.length === 0 ? (
            <p class="muted">{t('bo.prn.none')}</p>
          ) : (
            <table class="bo-table" aria-label={t('bo.prn.title')}>
              <thead>
                <tr>
                  <th scope="col">{t('bo.name')}</th>
                  <th scope="col">{t('bo.prn.kind')}</th>
                  <th scope="col">{t('bo.prn.address')}</th>
                  <th scope="col">{t('bo.prn.paper')}</th>
                  <th scope="col">{t('bo.prn.status')}</th>
                  <th scope="col"><span class="sr-only">{t('bo.actions')}</span></th>
                </tr>
              </thead>
              <tbody>
                {list.map((p) => {
                  const on = online(p.id);
                  return (
                    <tr key={p.id} class="bo-tr">
                      <td>
                        {p.name}
                        {p.isReceipt && <span class="bo-tag">{t('bo.prn.receipt')}</span>}
                        {p.opensDrawer && <span class="bo-tag">{t('bo.prn.drawer')}</span>}
                      </td>
                      <td>{t(`bo.prn.kind.${p.kind}`)}</td>
                      <td class="bo-mono">{p.address}</td>
                      <td>{p.paperMm} mm</td>
                      <td>
                        <span class="live-dot" data-state={on === undefined ? '' : on ? 'live' : 'down'} aria-hidden="true" />{' '}
                        {on === undefined ? '—' : on ? t('bo.prn.online') : t('bo.prn.offline')}
                      </td>
                      <td class="bo-actions">
                        <Button aria-label={t('bo.prn.testOf', { name: p.name })} onClick={async () => {
                          setNote(null);
                          const r = await act(() => bo.testPrinter(p.id).then(() => true));
                          if (r) setNote(t('bo.prn.tested', { name: p.name }));
                        }}>{t('bo.prn.test')}</Button>
                        {mine && <Button variant="ghost" aria-label={t('bo.editNamed', { name: p.name })} onClick={() => setEditing(p)}>{t('bo.edit')}</Button>}
                        {mine && (
                          <ConfirmButton label={t('bo.archive')} question={t('bo.prn.archiveQ', { name: p.name })} onConfirm={async () => {
                            await act(() => bo.archivePrinter(p.id));
                            await printers.reload();
                          }} />
                        )}
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          )
        }
      </Loading>
      <ReceiptPanel editable={mine} />
    </Page>
  );
}

function PrinterForm({ printer, onDone }: { printer: Printer | null; onDone: () => void }) {
  const f = useForm<Required<PrinterInput>>({
    name: printer?.name ?? '',
    kind: printer?.kind ?? 'network',
    address: printer?.address ?? '',
    paperMm: printer?.paperMm ?? 80,
    isReceipt: printer?.isReceipt ?? false,
    opensDrawer: printer?.opensDrawer ?? false,
  });
  const [scan, setScan] = useState<BluetoothDevice[] | null>(null);
  const [scanning, setScanning] = useState(false);
  const [scanError, setScanError] = useState<AppError | null>(null);
  const save = async () => {
    const r = await f.submit((key) => (printer ? bo.updatePrinter(printer.id, f.v) : bo.createPrinter(f.v, key)));
    if (r) onDone();
  };
  const hint = f.v.kind === 'network' ? t('bo.prn.hint.network') : f.v.kind === 'device' ? t('bo.prn.hint.device') : t('bo.prn.hint.bluetooth');
  return (
    <form class="card stack bo-pane" aria-label={printer ? t('bo.editNamed', { name: printer.name }) : t('bo.prn.new')} onSubmit={(e) => { e.preventDefault(); void save(); }}>
      <h2>{printer ? printer.name : t('bo.prn.new')}</h2>
      <div class="bo-grid">
        <TextField label={t('bo.name')} value={f.v.name} onValue={(x) => f.set('name', x)} error={f.err('name')} />
        <SelectField label={t('bo.prn.kind')} value={f.v.kind} onValue={(x) => f.set('kind', x as PrinterKind)} error={f.err('kind')}
          options={(['network', 'bluetooth', 'device'] as const).map((k) => ({ value: k, label: t(`bo.prn.kind.${k}`) }))} />
        <TextField label={t('bo.prn.address')} hint={hint} value={f.v.address} onValue={(x) => f.set('address', x)} error={f.err('address')} />
        <SelectField label={t('bo.prn.paper')} value={String(f.v.paperMm)} onValue={(x) => f.set('paperMm', Number(x))} error={f.err('paperMm')}
          options={[{ value: '80', label: '80 mm' }, { value: '58', label: '58 mm' }]} />
      </div>
      {f.v.kind === 'bluetooth' && (
        <div class="stack">
          <div class="row">
            <Button busy={scanning} onClick={async () => {
              setScanning(true);
              setScanError(null);
              try {
                setScan(await bo.scanBluetooth());
              } catch (e) {
                setScanError(toAppError(e));
              } finally {
                setScanning(false);
              }
            }}>{scanning ? t('bo.prn.scanning') : t('bo.prn.scan')}</Button>
          </div>
          <ErrorNote error={scanError} />
          {scan && scan.length === 0 && <p class="muted">{t('bo.prn.scanNone')}</p>}
          {scan && scan.length > 0 && (
            <ul class="bo-list" aria-label={t('bo.prn.found')}>
              {[...scan].sort((a, b) => Number(b.likelyPrinter) - Number(a.likelyPrinter)).map((d) => (
                <li key={d.id} class="bo-row">
                  <span class="grow">
                    {d.name ?? t('bo.prn.unnamed')} <span class="muted bo-mono">{d.id}</span>
                    {d.likelyPrinter && <span class="bo-tag">{t('bo.prn.likely')}</span>}
                    {d.rssi !== null && <span class="muted"> · {d.rssi} dBm</span>}
                  </span>
                  <Button onClick={() => f.setAll({ ...f.v, address: d.id, name: f.v.name || d.name || '' })}>{t('bo.prn.use')}</Button>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      <div class="row">
        <Checkbox label={t('bo.prn.isReceipt')} checked={f.v.isReceipt} onValue={(x) => f.set('isReceipt', x)} />
        <Checkbox label={t('bo.prn.opensDrawer')} checked={f.v.opensDrawer} onValue={(x) => f.set('opensDrawer', x)} />
      </div>
      <p class="muted">{t('bo.prn.routingHint')}</p>
      <FormError form={f} shown={['name', 'kind', 'address', 'paperMm']} />
      <div class="row">
        <Button variant="primary" type="submit" busy={f.busy}>{t('bo.save')}</Button>
        <Button variant="ghost" onClick={onDone}>{t('bo.cancel')}</Button>
      </div>
    </form>
  );
}

function ReceiptPanel({ editable }: { editable: boolean }) {
  const data = useData(bo.receiptSettings);
  return <Loading of={data}>{(s) => <ReceiptForm key={JSON.stringify(s)} settings={s} editable={editable} />}</Loading>;
}

function ReceiptForm({ settings, editable }: { settings: ReceiptSettings; editable: boolean }) {
  const f = useForm<ReceiptSettings>({ header: settings.header ?? '', footer: settings.footer ?? '', autoPrint: settings.autoPrint ?? true });
  const [saved, setSaved] = useState(false);
  return (
    <form class="card stack bo-pane" aria-label={t('bo.rcp.title')} onSubmit={async (e) => {
      e.preventDefault();
      setSaved(false);
      const r = await f.submit(() => bo.saveReceiptSettings(f.v));
      if (r) setSaved(true);
    }}>
      <h2>{t('bo.rcp.title')}</h2>
      <Field2 label={t('bo.rcp.header')} value={f.v.header} onValue={(x) => f.set('header', x)} error={f.err('header')} disabled={!editable} />
      <Field2 label={t('bo.rcp.footer')} value={f.v.footer} onValue={(x) => f.set('footer', x)} error={f.err('footer')} disabled={!editable} />
      <Checkbox label={t('bo.rcp.autoPrint')} checked={f.v.autoPrint} onValue={(x) => editable && f.set('autoPrint', x)} />
      <FormError form={f} shown={['header', 'footer']} />
      {saved && <Banner kind="ok">{t('bo.saved')}</Banner>}
      {editable && <div><Button variant="primary" type="submit" busy={f.busy}>{t('bo.save')}</Button></div>}
    </form>
  );
}

/** A labelled text area (several lines print as several lines). */
export function Field2({ label, value, onValue, error, disabled }: { label: string; value: string; onValue: (v: string) => void; error: string | null; disabled?: boolean }) {
  return (
    <label class="field">
      <span class="field-label">{label}</span>
      <textarea class="input bo-textarea" rows={3} value={value} disabled={disabled} aria-invalid={error ? 'true' : undefined} onInput={(e) => onValue((e.target as HTMLTextAreaElement).value)} />
      {error && <span class="field-error" role="alert">{error}</span>}
    </label>
  );
}
