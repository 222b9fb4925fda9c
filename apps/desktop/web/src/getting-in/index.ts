// Getting in: role choice and pairing, first-run setup, and the lock screen.
import { registerPhase } from '../app';
import './messages';
import { Lock } from './Lock';
import { RoleChoice } from './RoleChoice';
import { Setup } from './Setup';

registerPhase('role', RoleChoice);
registerPhase('setup', Setup);
registerPhase('lock', Lock);
