// The program's own renderer for element-tree views: the component framework renders into a
// private root of plain records, which is converted into descriptors after every commit.
import Reconciler from 'react-reconciler';
import { ConcurrentRoot, DiscreteEventPriority, NoEventPriority } from 'react-reconciler/constants';
import { createContext, type ReactNode } from 'react';
import { convertTree, isElementName, type TreeNode } from './treeConvert';
import type { Adapter } from './forms';

export type TreeRoot = { children: TreeNode[]; onCommit: () => void };

let priority: number = NoEventPriority;
const ROOT_CONTEXT = {};
const stripChildren = (props: Record<string, unknown>) => {
  const { children: _c, ...rest } = props;
  return rest;
};
const detach = (list: TreeNode[], child: TreeNode) => {
  const i = list.indexOf(child);
  if (i >= 0) list.splice(i, 1);
};
const insert = (list: TreeNode[], child: TreeNode, before: TreeNode) => {
  detach(list, child);
  const i = list.indexOf(before);
  list.splice(i < 0 ? list.length : i, 0, child);
};
const append = (list: TreeNode[], child: TreeNode) => {
  detach(list, child);
  list.push(child);
};
const nothing = () => {};

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const hostConfig: any = {
  rendererPackageName: 'vorpane-element-tree',
  rendererVersion: '1.0.0',
  extraDevToolsConfig: null,
  supportsMutation: true,
  supportsPersistence: false,
  supportsHydration: false,
  supportsMicrotasks: true,
  scheduleMicrotask: queueMicrotask,
  isPrimaryRenderer: false,
  warnsIfNotActing: false,
  noTimeout: -1,
  scheduleTimeout: setTimeout,
  cancelTimeout: clearTimeout,
  NotPendingTransition: null,
  HostTransitionContext: createContext(null),
  getRootHostContext: () => ROOT_CONTEXT,
  getChildHostContext: (parent: unknown) => parent,
  getPublicInstance: (i: TreeNode) => i,
  prepareForCommit: () => null,
  resetAfterCommit: (root: TreeRoot) => root.onCommit(),
  preparePortalMount: nothing,
  createInstance(type: string, props: Record<string, unknown>): TreeNode {
    if (!isElementName(type)) throw new Error(`[plugin-sdk] unknown element <${type}>`);
    return { type, props: stripChildren(props), children: [] };
  },
  createTextInstance(text: string): never {
    throw new Error(`[plugin-sdk] text nodes are not allowed in a plugin tree (got "${text}"); pass texts as props`);
  },
  shouldSetTextContent: () => false,
  appendInitialChild: (parent: TreeNode, child: TreeNode) => append(parent.children, child),
  finalizeInitialChildren: () => false,
  appendChild: (parent: TreeNode, child: TreeNode) => append(parent.children, child),
  appendChildToContainer: (root: TreeRoot, child: TreeNode) => append(root.children, child),
  insertBefore: (parent: TreeNode, child: TreeNode, before: TreeNode) => insert(parent.children, child, before),
  insertInContainerBefore: (root: TreeRoot, child: TreeNode, before: TreeNode) => insert(root.children, child, before),
  removeChild: (parent: TreeNode, child: TreeNode) => detach(parent.children, child),
  removeChildFromContainer: (root: TreeRoot, child: TreeNode) => detach(root.children, child),
  commitUpdate(node: TreeNode, _type: string, _old: unknown, next: Record<string, unknown>) {
    node.props = stripChildren(next);
  },
  commitMount: nothing,
  commitTextUpdate: nothing,
  resetTextContent: nothing,
  clearContainer: (root: TreeRoot) => void (root.children = []),
  hideInstance: nothing,
  unhideInstance: nothing,
  hideTextInstance: nothing,
  unhideTextInstance: nothing,
  detachDeletedInstance: nothing,
  beforeActiveInstanceBlur: nothing,
  afterActiveInstanceBlur: nothing,
  getInstanceFromNode: () => null,
  getInstanceFromScope: () => null,
  prepareScopeUpdate: nothing,
  requestPostPaintCallback: nothing,
  setCurrentUpdatePriority: (p: number) => void (priority = p),
  getCurrentUpdatePriority: () => priority,
  // Updates from the editor's handlers are flushed in a microtask, so a change is drawn at once.
  resolveUpdatePriority: () => (priority !== NoEventPriority ? priority : DiscreteEventPriority),
  resolveEventType: () => null,
  resolveEventTimeStamp: () => -1.1,
  shouldAttemptEagerTransition: () => false,
  trackSchedulerEvent: nothing,
  maySuspendCommit: () => false,
  maySuspendCommitOnUpdate: () => false,
  maySuspendCommitInSyncRender: () => false,
  preloadInstance: () => true,
  startSuspendingCommit: nothing,
  suspendInstance: nothing,
  waitForCommitToBeReady: () => null,
  resetFormInstance: nothing,
  bindToConsole: undefined,
};

const reconciler = Reconciler(hostConfig);

const logger = (what: string) => (error: unknown) => console.error(`[plugin-sdk] ${what} error in plugin tree:`, error);

// One private root: render() draws the element synchronously, every commit reports an adapter.
export function createTreeRoot(onAdapter: (a: Adapter) => void) {
  const root: TreeRoot = {
    children: [],
    onCommit: () => {
      let adapter: Adapter;
      try {
        adapter = convertTree(root.children);
      } catch (e) {
        console.error('[plugin-sdk] uncaught error in plugin tree:', e);
        return;
      }
      onAdapter(adapter);
    },
  };
  const container = reconciler.createContainer(
    root,
    ConcurrentRoot,
    null,
    false,
    null,
    'vorpane-tree',
    logger('uncaught'),
    logger('caught'),
    logger('recoverable'),
    nothing,
    null,
  );
  return {
    render(element: ReactNode) {
      reconciler.updateContainerSync(element, container, null, null);
      reconciler.flushSyncWork();
    },
    unmount() {
      reconciler.updateContainerSync(null, container, null, null);
      reconciler.flushSyncWork();
    },
  };
}
