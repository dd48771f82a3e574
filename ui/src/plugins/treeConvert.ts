// Turns the plain element records of a view's private tree into field descriptors, with the
// values, change handlers and click handlers they refer to.
import type { Adapter } from './forms';
import type { Descriptor } from './schema';

export type TreeNode = { type: string; props: Record<string, unknown>; children: TreeNode[] };

export const ELEMENT_NAMES = [
  'k-group',
  'k-banner',
  'k-divider',
  'k-text',
  'k-textarea',
  'k-number',
  'k-toggle',
  'k-select',
  'k-filePicker',
  'k-info',
  'k-markdown',
  'k-preview',
  'k-status',
  'k-value',
  'k-button',
  'k-nav',
  'k-dialog',
] as const;
const ELEMENTS = new Set<string>(ELEMENT_NAMES);
const VALUE_KINDS = new Set(['text', 'textarea', 'number', 'toggle', 'select', 'filePicker']);
const WITH_CHILDREN = new Set(['group', 'dialog']);
const ACTION_PREFIX = '__tree';

export function isElementName(type: string): boolean {
  return ELEMENTS.has(type);
}

type Handler = () => unknown;
const isFn = (v: unknown): v is Handler => typeof v === 'function';

export function convertTree(nodes: TreeNode[]): Adapter {
  const values: Record<string, unknown> = {};
  const onChanges: Adapter['onChanges'] = {};
  const onClicks: Adapter['onClicks'] = {};
  const seen = new Set<string>();
  let counter = 0;
  const click = (tag: string, fn: Handler) => {
    const key = `${ACTION_PREFIX}:${tag}:${counter++}`;
    onClicks[key] = fn;
    return key;
  };
  // A trailing or banner action written with onClick becomes one with a generated action key.
  const withAction = (tag: string, a: unknown) => {
    if (typeof a !== 'object' || a === null) return a;
    const { onClick, ...rest } = a as Record<string, unknown>;
    return isFn(onClick) ? { ...rest, action: click(tag, onClick) } : rest;
  };

  const one = (node: TreeNode): Descriptor => {
    if (!ELEMENTS.has(node.type)) throw new Error(`[plugin-sdk] unknown element <${node.type}>`);
    const kind = node.type.slice(2);
    const {
      children: _children,
      fieldKey,
      value,
      onChange,
      onClick,
      onAction,
      onClose,
      trailingAction,
      trailingActions,
      actions,
      ...rest
    } = node.props;
    const d: Record<string, unknown> = { kind, ...rest };
    if (fieldKey !== undefined) d.key = fieldKey;
    if (VALUE_KINDS.has(kind) && typeof fieldKey === 'string') {
      if (seen.has(fieldKey)) console.warn(`[plugin-sdk] duplicate fieldKey "${fieldKey}" — later value will win`);
      seen.add(fieldKey);
      values[fieldKey] = value;
      if (isFn(onChange)) onChanges[fieldKey] = onChange as (v: unknown) => void;
      else delete onChanges[fieldKey];
    } else if (value !== undefined) d.value = value;
    if ((kind === 'button' || kind === 'nav') && isFn(onClick)) d.action = click(kind, onClick);
    if (kind === 'status' && isFn(onAction)) d.action = click('status', onAction);
    if (kind === 'dialog' && isFn(onClose)) d.onClose = click('dialog', onClose);
    if (trailingAction !== undefined) d.trailingAction = withAction('trailing', trailingAction);
    if (Array.isArray(trailingActions)) d.trailingActions = trailingActions.map((a) => withAction('trailing', a));
    if (Array.isArray(actions)) d.actions = actions.map((a) => withAction('banner', a));
    if (WITH_CHILDREN.has(kind)) d.children = node.children.map(one);
    return d as Descriptor;
  };
  return { fields: nodes.map(one), values, onChanges, onClicks };
}
