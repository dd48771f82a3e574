// The ten built-in actions' definitions, registered after the seven categories when the page loads.
import { addAction, addCategory, type ActionDefinition } from '../actions/library';
import { elementTreeBuiltIns } from './builtinViews';
import { fieldListBuiltIns } from './builtinFieldLists';

export const BUILTIN_CATEGORIES = [
  { id: 'input', label: 'actions.categories.input', icon: 'Keyboard' },
  { id: 'system', label: 'actions.categories.system', icon: 'Desktop' },
  { id: 'media', label: 'actions.categories.media', icon: 'MusicNote' },
  { id: 'automation', label: 'actions.categories.automation', icon: 'Lightning' },
  { id: 'ai-usage', label: 'actions.categories.aiUsage', icon: 'ChartBar' },
  { id: 'broadcast', label: 'actions.categories.broadcast', icon: 'VideoCamera' },
  { id: 'discord', label: 'actions.categories.discord', icon: 'DiscordLogo' },
];

export function builtInDefinitions(): ActionDefinition[] {
  const trees = elementTreeBuiltIns();
  const fields = fieldListBuiltIns();
  return [
    fields.hotkey,
    fields.launch,
    ...trees.media,
    trees.openFile,
    trees.openFolder,
    fields.shortcut,
    trees.text,
    trees.url,
  ];
}

let registered = false;
export function registerBuiltIns(): void {
  if (registered) return;
  registered = true;
  for (const c of BUILTIN_CATEGORIES) addCategory(c);
  for (const d of builtInDefinitions()) addAction(d);
}
