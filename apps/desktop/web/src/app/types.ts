// Records of the API that the frame itself reads. Families keep the records of
// their own screens in their own folder.
export type Role = 'owner' | 'manager' | 'cashier' | 'waiter' | 'kitchen';
export type DeviceKind = 'register' | 'kds' | 'mobile' | 'table';

export interface Location {
  id: string;
  name: string;
  currency: string;
  currencyDigits: number;
  timezone: string;
  locale: 'es' | 'en';
  taxInclusive: boolean;
  createdAt: number;
}

export interface SetupStatus {
  completed: boolean;
  location: Location | null;
}

export interface Device {
  id: string;
  name: string;
  kind: DeviceKind;
  pairedByName: string | null;
  lastSeenAt: number | null;
  lastIp: string | null;
  online: boolean;
  createdAt: number;
  tableId: string | null;
  tableName: string | null;
  orderMode: string;
}

export interface Staff {
  id: string;
  name: string;
  role: Role;
  active: boolean;
  stationId: string | null;
  stationName: string | null;
  createdAt: number;
  updatedAt: number;
}

export interface StaffTile {
  id: string;
  name: string;
  role: Role;
  pinLength: number | null;
}

export interface NewSession {
  token: string;
  expiresAt: number;
  staff: Staff;
  permissions: string[];
}

export interface SessionInfo {
  staff: Staff;
  permissions: string[];
}
