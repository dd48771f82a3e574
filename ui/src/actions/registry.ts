// The action library's categories and the built-in action kinds, as far as the faces need them:
// which category an action type belongs to, and whether anything knows the type at all.
import { getAction, listActions } from './library';

export const ACTION_CATEGORIES = [
  'input',
  'system',
  'media',
  'automation',
  'ai-usage',
  'broadcast',
  'discord',
] as const;
export type ActionCategory = (typeof ACTION_CATEGORIES)[number];

export function categoryLabelKey(category: string): string {
  return category === 'ai-usage' ? 'actions.categories.aiUsage' : `actions.categories.${category}`;
}

const builtInCategories: Record<string, ActionCategory> = {
  hotkey: 'input',
  text: 'input',
  launch: 'system',
  openPath: 'system',
  url: 'system',
  media: 'media',
  shortcut: 'automation',
};

// Plug-ins register their actions here as "<plugin id>:<action id>".
const pluginCategories = new Map<string, ActionCategory>();

export function registerPluginAction(actionType: string, category: ActionCategory): void {
  pluginCategories.set(actionType, category);
}
export function unregisterPluginActions(pluginId: string): void {
  for (const k of [...pluginCategories.keys()]) if (k.startsWith(`${pluginId}:`)) pluginCategories.delete(k);
}

// Definitions added to the action library (plug-ins among them) count as well, by id or action type.
export function registryCategory(actionType: string): ActionCategory | null {
  const known = builtInCategories[actionType] ?? pluginCategories.get(actionType);
  if (known) return known;
  const d = getAction(actionType) ?? listActions().find((a) => a.wireType === actionType);
  return d && (ACTION_CATEGORIES as readonly string[]).includes(d.category) ? (d.category as ActionCategory) : null;
}

// Kinds the executor runs without an editor of their own; their buttons are not "missing".
const executorOnlyKinds = new Set(['macro', 'image']);
export function isExecutorKind(actionType: string): boolean {
  return executorOnlyKinds.has(actionType);
}
