// The screens that the start routing chooses between before anyone works:
// families fill these slots (getting in: role, setup, lock; kitchen: the board
// of a kitchen-display device and the page of an area window).
import type { ComponentType } from 'preact';

export type PhaseName = 'role' | 'setup' | 'lock' | 'kds' | 'area';
const slots: Partial<Record<PhaseName, ComponentType>> = {};

export function registerPhase(name: PhaseName, component: ComponentType): void {
  slots[name] = component;
}

export function phaseComponent(name: PhaseName): ComponentType | undefined {
  return slots[name];
}

/** Components shown over every signed-in screen (alerts, toasts of a family). */
const overlays: ComponentType[] = [];
export function registerOverlay(component: ComponentType): void {
  overlays.push(component);
}
export function allOverlays(): readonly ComponentType[] {
  return overlays;
}

/** Controls a family adds to the top bar, right of the tabs. */
const barItems: ComponentType[] = [];
export function registerBarItem(component: ComponentType): void {
  barItems.push(component);
}
export function allBarItems(): readonly ComponentType[] {
  return barItems;
}
