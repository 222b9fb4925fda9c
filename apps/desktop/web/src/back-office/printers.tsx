// Printers with their live status, their settings, the Bluetooth scan, the
// test page, and the receipt's header, footer and automatic printing.
import { settingsData, useSettings, can, t, toAppError, useLoad, usePrinters, type AppError, FormView, nameTaken, useDataForm, RecordTable } from '../app';
import { useState } from 'preact/hooks';
import { Banner, Button, Name } from '../ui';
import { bo, type BluetoothDevice, type Printer, type PrinterInput, type PrinterKind, type ReceiptSettings } from './api';
import { ConfirmButton, ErrorNote, Loading, Page, useAction, useEvery } from './kit';

export function PrintersScreen() {
  const printers = usePrinters();
  const status = useLoad(bo.printerStatus);
  const mine = can('manage_settings');
  const [editing, setEditing] = useState<Printer | 'new' | null>(null);
  const [error, setError] = useState<AppError | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const act = useAction(setError);
  useEvery(10_000, () => void status.reload());
  const online = (id: string) => status.data?.find((s) => s.id === id)?.online;
  const problem = (id: string) => status.data?.find((s) => s.id === id)?.problem;
  return (
    <Page title={t('bo.prn.title')} actions={mine && <Button variant="primary" onClick={() => setEditing('new')}>{t('bo.prn.new')}</Button>}>
      {!mine && <Banner kind="info">{t('bo.prn.ownerOnly')}</Banner>}
      <ErrorNote error={error} />
      {note && <Banner kind="ok">{note}</Banner>}
      {editing && (
        <PrinterForm key={editing === 'new' ? 'new' : editing.id} printer={editing === 'new' ? null : editing} printers={printers.data ?? []} onDone={async () => {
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
            <RecordTable
              label={t('bo.prn.title')}
              rows={list}
              rowKey={(p) => p.id}
              columns={[
                {
                  label: t('bo.name'),
                  cell: (p) => (
                    <>
                      <Name text={p.name} />
                      {p.isReceipt && <span class="bo-tag">{t('bo.prn.receipt')}</span>}
                      {p.opensDrawer && <span class="bo-tag">{t('bo.prn.drawer')}</span>}
                    </>
                  ),
                },
                { label: t('bo.prn.kind'), cell: (p) => t(`bo.prn.kind.${p.kind}`) },
                { label: t('bo.prn.address'), cell: (p) => <span class="bo-mono"><Name text={p.address} /></span> },
                { label: t('bo.prn.paper'), cell: (p) => `${p.paperMm} mm`, nowrap: true },
                {
                  label: t('bo.prn.status'),
                  cell: (p) => {
                    const on = online(p.id);
                    return (
                      <>
                        <span class="live-dot" data-state={on === undefined ? '' : on ? 'live' : 'down'} aria-hidden="true" />{' '}
                        <span>{on === undefined ? '—' : on ? t('bo.prn.online') : problem(p.id) ? t(`bo.prn.problem.${problem(p.id)}`) : t('bo.prn.offline')}</span>
                        {p.answersStatus === false && <p class="muted">{t('bo.prn.noStatus')}</p>}
                      </>
                    );
                  },
                },
                {
                  label: t('bo.actions'),
                  hidden: true,
                  cell: (p) => (
                    <div class="bo-acts">
                      <Button aria-label={t('bo.prn.testOf', { name: p.name })} onClick={async () => {
                        setNote(null);
                        const r = await act(() => bo.testPrinter(p.id).then((x) => ({ silent: x != null && x.answersStatus === false })));
                        if (r) setNote(t(r.silent ? 'bo.prn.testedNoStatus' : 'bo.prn.tested', { name: p.name }));
                        if (r?.silent) await Promise.all([printers.reload(), status.reload()]);
                      }}>{t('bo.prn.test')}</Button>
                      {mine && <Button variant="ghost" aria-label={t('bo.editNamed', { name: p.name })} onClick={() => setEditing(p)}>{t('bo.edit')}</Button>}
                      {mine && (
                        <ConfirmButton label={t('bo.archive')} question={t('bo.prn.archiveQ', { name: p.name })} onConfirm={async () => {
                          await act(() => bo.archivePrinter(p.id));
                          printers.reload();
                        }} />
                      )}
                    </div>
                  ),
                },
              ]}
            />
          )
        }
      </Loading>
      <ReceiptPanel editable={mine} />
    </Page>
  );
}

function PrinterForm({ printer, printers, onDone }: { printer: Printer | null; printers: Printer[]; onDone: () => void }) {
  const f = useDataForm(
    (raw) => [
      { name: 'name', kind: 'text', label: t('bo.name'), required: true, maxLength: 40, taken: nameTaken(printers.map((p) => p.name), printer?.name) },
      {
        name: 'kind', kind: 'choice', label: t('bo.prn.kind'), required: true,
        options: (['network', 'bluetooth', 'device'] as const).map((k) => ({ value: k, label: t(`bo.prn.kind.${k}`) })),
      },
      {
        name: 'address', kind: raw.kind === 'network' ? 'address' : 'text', label: t('bo.prn.address'), required: true,
        hint: raw.kind === 'network' ? t('bo.prn.hint.network') : raw.kind === 'device' ? t('bo.prn.hint.device') : t('bo.prn.hint.bluetooth'),
      },
      { name: 'paperMm', kind: 'choice', label: t('bo.prn.paper'), required: true, options: [{ value: '80', label: '80 mm' }, { value: '58', label: '58 mm' }] },
      { name: 'isReceipt', kind: 'switch', label: t('bo.prn.isReceipt') },
      { name: 'opensDrawer', kind: 'switch', label: t('bo.prn.opensDrawer') },
    ],
    {
      name: printer?.name ?? '', kind: printer?.kind ?? 'network', address: printer?.address ?? '', paperMm: String(printer?.paperMm ?? 80),
      isReceipt: printer?.isReceipt ?? false, opensDrawer: printer?.opensDrawer ?? false,
    },
    `printer:${printer?.id ?? 'new'}`,
  );
  const [scan, setScan] = useState<BluetoothDevice[] | null>(null);
  const [scanning, setScanning] = useState(false);
  const [scanError, setScanError] = useState<AppError | null>(null);
  const save = async () => {
    const r = await f.submit((v) => {
      const body: PrinterInput = {
        name: v.name as string, kind: v.kind as PrinterKind, address: v.address as string, paperMm: Number(v.paperMm),
        isReceipt: v.isReceipt as boolean, opensDrawer: v.opensDrawer as boolean,
      };
      return printer ? bo.updatePrinter(printer.id, body) : bo.createPrinter(body);
    });
    if (r) onDone();
  };
  return (
    <FormView
      form={f}
      label={printer ? t('bo.editNamed', { name: printer.name }) : t('bo.prn.new')}
      title={printer ? printer.name : t('bo.prn.new')}
      onSave={save}
      onCancel={onDone}
      after={
        <>
          {f.raw.kind === 'bluetooth' && (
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
                      <Button onClick={() => f.setMany({ address: d.id, name: String(f.raw.name) || d.name || '' })}>{t('bo.prn.use')}</Button>
                    </li>
                  ))}
                </ul>
              )}
            </div>
          )}
          <p class="muted">{t('bo.prn.routingHint')}</p>
        </>
      }
    />
  );
}

function ReceiptPanel({ editable }: { editable: boolean }) {
  const data = useSettings();
  return <Loading of={data}>{(s) => <ReceiptForm key={JSON.stringify(s.receipt)} settings={s.receipt} editable={editable} />}</Loading>;
}

function ReceiptForm({ settings, editable }: { settings: ReceiptSettings; editable: boolean }) {
  const f = useDataForm(
    [
      { name: 'header', kind: 'text', label: t('bo.rcp.header'), lines: 3, keepEmpty: true, maxLength: 400, disabled: !editable },
      { name: 'footer', kind: 'text', label: t('bo.rcp.footer'), lines: 3, keepEmpty: true, maxLength: 400, disabled: !editable },
      { name: 'autoPrint', kind: 'switch', label: t('bo.rcp.autoPrint'), disabled: !editable },
    ],
    { header: settings.header ?? '', footer: settings.footer ?? '', autoPrint: settings.autoPrint ?? true },
  );
  const [saved, setSaved] = useState(false);
  const save = async () => {
    setSaved(false);
    const r = await f.submit((v) => bo.saveReceiptSettings({ header: String(f.raw.header), footer: String(f.raw.footer), autoPrint: v.autoPrint as boolean }));
    if (r) {
      setSaved(true);
      void settingsData.refresh();
    }
  };
  return (
    <FormView
      standing
      form={f}
      label={t('bo.rcp.title')}
      title={t('bo.rcp.title')}
      onSave={save}
      hideSave={!editable}
      after={saved && !f.dirty && <Banner kind="ok">{t('bo.saved')}</Banner>}
    />
  );
}
