// The sections of the back office and the permissions each needs (any one of them).
export interface Section {
  id: string;
  need: string[];
}

export const SECTIONS: Section[] = [
  { id: 'reports', need: ['view_reports'] },
  { id: 'menu', need: ['manage_menu'] },
  { id: 'inventory', need: ['manage_inventory'] },
  { id: 'staff', need: ['manage_staff'] },
  { id: 'stations', need: ['manage_menu'] },
  { id: 'floor', need: ['manage_menu'] },
  { id: 'devices', need: ['manage_staff'] },
  { id: 'printers', need: ['manage_settings', 'manage_menu'] },
  { id: 'activity', need: ['view_reports'] },
  { id: 'backups', need: ['manage_settings'] },
  { id: 'plugins', need: ['manage_settings'] },
];

export const sectionAllowed = (s: Section, can: (p: string) => boolean) => s.need.some((p) => can(p));
export const anySection = (can: (p: string) => boolean) => SECTIONS.some((s) => sectionAllowed(s, can));
