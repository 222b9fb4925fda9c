// Kitchen screens: the board on a kitchen-display device, in area windows and
// in the POS of those who use the kitchen.
import { registerPhase, registerScreen } from '../app';
import './messages';
import { AreaPage, KdsScreen, KitchenTab } from './screens';

registerPhase('kds', KdsScreen);
registerPhase('area', AreaPage);
registerScreen({
  path: 'kitchen',
  component: KitchenTab,
  allowed: (can) => can('use_kitchen'),
  tab: { label: 'kit.tab', order: 40 },
});
