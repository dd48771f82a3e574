// What a built-in element-tree view is written with: the elements, `useHost`, `useWireState` and
// `defineElementTreeAction`, which gives a definition the instance protocol of the editors.
import { createContext, createElement, useContext, useEffect, useRef, useState, type FC } from 'react';
import type { Adapter, CapabilityContext, Channel, ElementTreeDefinition, Instance } from './forms';
import { ELEMENT_NAMES } from './treeConvert';
import { createTreeRoot } from './treeRenderer';

type AnyChannel = Channel<unknown>;
type Scope = { host: unknown; schemaCtx: CapabilityContext; channel: AnyChannel };
const ScopeContext = createContext<Scope | null>(null);

export function useHost<H = unknown>(): H {
  const scope = useContext(ScopeContext);
  if (!scope) throw new Error('[plugin-sdk] useHost() must be called from inside a Vorpane plugin component');
  return scope.host as H;
}

export type Codec<S> = { parse: (wire: string) => S; serialize: (state: S) => string };

// The current state of the wire, parsed; the setter serialises and pushes it.
export function useWireState<S>(codec: Codec<S>): [S, (next: S) => void] {
  const scope = useContext(ScopeContext);
  if (!scope) throw new Error('[plugin-sdk] useWireState() must be called from inside a Vorpane plugin component');
  const { channel } = scope;
  const [state, setState] = useState<S>(() => codec.parse(channel.initial as string));
  const codecRef = useRef(codec);
  codecRef.current = codec;
  useEffect(() => channel.subscribe((v) => setState(codecRef.current.parse(v as string))), [channel]);
  const set = (next: S) => {
    setState(next);
    channel.push(codecRef.current.serialize(next));
  };
  return [state, set];
}

// The elements, as components named for development tools.
type Props = Record<string, unknown>;
function element(name: string): FC<Props> {
  const C: FC<Props> = (props) => createElement(name, props);
  C.displayName = `Vorpane(${name})`;
  return C;
}
const pascal = (name: string) => name.slice(2, 3).toUpperCase() + name.slice(3);
export const K = Object.fromEntries(ELEMENT_NAMES.map((n) => [pascal(n), element(n)])) as Record<
  | 'Group'
  | 'Banner'
  | 'Divider'
  | 'Text'
  | 'Textarea'
  | 'Number'
  | 'Toggle'
  | 'Select'
  | 'FilePicker'
  | 'Info'
  | 'Markdown'
  | 'Preview'
  | 'Status'
  | 'Value'
  | 'Button'
  | 'Nav'
  | 'Dialog',
  FC<Props>
>;

type InstanceArgs = Parameters<ElementTreeDefinition['__createInstance']>[0];

export function createTreeInstance(View: FC, args: InstanceArgs): Instance {
  const channel = (args.wire ?? args.settings) as AnyChannel | undefined;
  if (!channel) throw new Error('[plugin-sdk] an element-tree instance needs a wire or settings channel');
  const root = createTreeRoot((a: Adapter) => args.onAdapter(a));
  const draw = (host: unknown, schemaCtx: CapabilityContext) =>
    root.render(createElement(ScopeContext.Provider, { value: { host, schemaCtx, channel } }, createElement(View)));
  draw(args.host, args.schemaCtx);
  return { update: draw, unmount: () => root.unmount() };
}

type TreeFields = Omit<ElementTreeDefinition, '__createInstance' | 'Component'> & { Component: FC };

export function defineElementTreeAction(def: TreeFields): ElementTreeDefinition {
  return { ...def, __createInstance: (args) => createTreeInstance(def.Component, args) };
}
