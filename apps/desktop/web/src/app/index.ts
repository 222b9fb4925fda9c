// What a screen family uses of the frame. Import from 'app' only through here.
import './messages';

export { api, request, newKey, keyFor, isUnanswered, photo, ANSWER_WAIT_MS, type RequestOptions, type Query } from './api';
export { AppError, toAppError, type FieldError } from './errors';
export { t, has, errorText, fieldText, time, dateTime, shortDay, locale, formats, registerMessages, type Locale } from './i18n';
export {
  money, formatMoney, moneyTag, toMinor, minorText, keypadAmount, MAX_KEYPAD, costFromText, costText, costPerMinor, costOf,
  quantityFromText, quantityText, mulDiv, readNumber, writeNumber, marksOf, amountText, numberText, parseAmount, parseDecimal,
  type BaseUnit, type Marks,
} from './money';
export { onEvent, onResync, onReconnect, useLive, liveState, type HubEvent } from './realtime';
export { registerScreen, navigate, route, type Screen, type ScreenProps } from './router';
export { registerPhase, registerOverlay, registerBarItem, phaseComponent } from './phases';
export { signIn, signOut, autoLockMinutes } from './session';
export { shell, invoke, inShell, logError, type HubEndpoint, type DeviceInfo, type FoundHub, type HubIdentity } from './shell';
export { phase, start, connect, setupDone, isAreaPage } from './start';
export { can, device, endpoint, hubLink, isKitchenDevice, isStation, machine, place, session, restoreSession as restoreSessionFromStorage, type Session } from './state';
export { useLoad, usePaged, useNow, type Loaded, type LoadOptions, type Page, type Paged } from './hooks';
export {
  useDataForm, useKept, draftsUnder, parseField, parseAll, nameTaken, dateText, parseDate, FieldView, LinesView, FormView, FormErrors, TextArea,
  type DataForm, type FieldDef, type FieldKind, type Raw, type Values, type Path,
} from './form';
export { RecordTable, type Column } from './table';
export { tn } from './text';
export {
  printersData, usePrinters, unprinted, unprintedOf, noteTickets, noteBill, billPrinted, forgetPrints, reprinted, printTicket, printFailureText, failuresOf,
  type PrintFailure, type Printer, type PrinterKind, type Unprinted,
} from './prints';
export { shared, type Shared, type SharedOptions, type SharedState } from './live';
export {
  menuData, useMenu, workAreasData, useWorkAreas, floorData, useFloor, openOrdersData, useOpenOrders,
  staffDirectoryData, useStaffDirectory, settingsData, useSettings,
} from './data';
export type * as Data from './data';
export type * from './types';
export type * from './data';
