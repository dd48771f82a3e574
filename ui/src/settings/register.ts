// Hooks the settings dialog, update card, admin panel and Claude sign-in into the shell's dialog
// slots, and starts the events they and the plug-in host react to.
import { registerDialog } from '../shell/dialogSlots';
import { SettingsDialog } from './SettingsDialog';
import { UpdateCard } from './UpdateCard';
import { AdminPanel } from './AdminPanel';
import { ClaudeLoginDialog } from './ClaudeLoginDialog';
import { startShellEvents } from './shellEvents';
import { installSettingsTexts } from './texts';

registerDialog('settings', SettingsDialog);
registerDialog('updateCard', UpdateCard);
registerDialog('admin', AdminPanel);
registerDialog('claudeLogin', ClaudeLoginDialog);
// After the importing module has run: its translations are set up by then.
queueMicrotask(() => {
  installSettingsTexts();
  void startShellEvents();
});
