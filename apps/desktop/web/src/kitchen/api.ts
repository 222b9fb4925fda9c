import { api, type KitchenStatus, type NewSession } from '../app';

export type { KitchenStatus };

export interface KitchenItem {
  id: string;
  name: string;
  quantity: number;
  modifiers: string[];
  ingredients: { ingredientId: string; name: string; change: 'remove' | 'extra' }[];
  notes: string | null;
  status: KitchenStatus;
  voided: boolean;
}

export interface Ticket {
  key: string;
  orderId: string;
  number: string;
  type: 'dine_in' | 'takeout' | 'delivery';
  tableName: string | null;
  customerName: string | null;
  covers: number | null;
  orderNotes: string | null;
  stationId: string | null;
  stationName: string | null;
  sentAt: number;
  added: boolean;
  items: KitchenItem[];
  doneAt: number | null;
}

export interface KitchenBoard {
  active: Ticket[];
  done: Ticket[];
}

export const kitchenBoard = (stationId: string | null) => api.get<KitchenBoard>('/kitchen', stationId === null ? undefined : { stationId });
/** Up to 200 lines at once; larger sets go in several requests. */
export async function setItemStatus(itemIds: string[], status: KitchenStatus): Promise<void> {
  for (let i = 0; i < itemIds.length; i += 200) {
    await api.post<void>('/kitchen/items', { itemIds: itemIds.slice(i, i + 200), status });
  }
}
export const openScreenSession = (stationId: string | null) => api.post<NewSession>('/sessions/screen', { stationId }, {});

/** What the main window hands to a new area window. */
export interface Handoff {
  session: NewSession;
  stationId: string | null;
  name: string;
}
