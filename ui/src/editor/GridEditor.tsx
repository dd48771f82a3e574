// One page's grid: cells in display order (rotation preview), selection, arrow keys, drag to swap,
// the context menu and the clipboard keys.
import { useEffect, useMemo, useRef, useState } from 'react';
import { DndContext, DragOverlay, PointerSensor, useDraggable, useDroppable, useSensor, useSensors, type DragEndEvent } from '@dnd-kit/core';
import * as ContextMenu from '@radix-ui/react-context-menu';
import * as Popover from '@radix-ui/react-popover';
import { useTranslation } from 'react-i18next';
import { ButtonFace } from '../faces/ButtonFace';
import { faceTier, fallbackCategoryKey, GRID_TEXT_SCALE, OTHER_CATEGORY_DEFAULT, OTHER_CATEGORY_KEY } from '../faces/faceLayout';
import { categoryLabelKey, isExecutorKind, registryCategory } from '../actions/registry';
import { Glyph } from '../icons/Glyph';
import { t } from '../i18n';
import { emit, errorText, invoke } from '../lib/bridge';
import type { ButtonDef } from '../lib/types';
import { track } from '../shell/analytics';
import { sonnerNotifier } from '../shell/notify';
import { useShellStore } from '../shell/useShell';
import { createGridClipboard } from './gridClipboard';
import { cellRadius, cellSizeFor, CELL_GAP, displayDims, layoutKey, neighbourPosition, popoverSide, positionAt, type RotationMode } from './gridMath';
import { useObsStatus } from './obsStatus';
import { cellEditor } from './editingController';

export function isTextField(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || (el as HTMLElement).isContentEditable;
}

export function categoryText(b: ButtonDef): string {
  const cat = registryCategory(b.actionType);
  if (cat) return t(categoryLabelKey(cat));
  const key = fallbackCategoryKey(b.actionType);
  return key ? t(key) : t(OTHER_CATEGORY_KEY, undefined, OTHER_CATEGORY_DEFAULT);
}

export function isMissingAction(b: ButtonDef): boolean {
  return !registryCategory(b.actionType) && !fallbackCategoryKey(b.actionType) && !isExecutorKind(b.actionType);
}

type CellProps = {
  position: number;
  button: ButtonDef | undefined;
  size: number;
  tier: 'md' | 'lg';
  selected: boolean;
  cutSource: boolean;
  showLabels: boolean;
  obsDown: boolean;
  onSelect: (p: number) => void;
  menu: React.ReactNode;
  dragging: boolean;
  editorSide: 'left' | 'right';
  editor: React.ReactNode;
  onCloseEditor: () => void;
};

function Cell({ position, button, size, tier, selected, cutSource, showLabels, obsDown, onSelect, menu, dragging, editorSide, editor, onCloseEditor }: CellProps) {
  const drag = useDraggable({ id: `cell-${position}`, data: { position }, disabled: !button });
  const drop = useDroppable({ id: `drop-${position}`, data: { position } });
  const warning = !!button && ((button.actionType === 'obs' && obsDown) || isMissingAction(button));
  const style: React.CSSProperties = {
    width: size, height: size, borderRadius: cellRadius(size),
    opacity: drag.isDragging ? 0 : cutSource ? 0.4 : 1,
  };
  return (
    <Popover.Root open={selected && editor !== null} onOpenChange={(open) => !open && onCloseEditor()}>
    <ContextMenu.Root>
      <Popover.Anchor asChild>
      <ContextMenu.Trigger asChild>
        <div
          ref={(el) => {
            drop.setNodeRef(el);
            drag.setNodeRef(el);
          }}
          className={`grid-cell ${button ? 'has-button' : 'is-empty'} ${selected ? 'is-selected' : ''} ${drop.isOver && !drag.isDragging ? 'is-over' : ''}`}
          style={style}
          tabIndex={0}
          role="button"
          data-position={position}
          data-testid={`cell-${position}`}
          onClick={() => onSelect(position)}
          onContextMenu={() => onSelect(position)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' || e.key === ' ') {
              e.preventDefault();
              onSelect(position);
            }
          }}
        >
          <ButtonFace
            button={button}
            cell={size}
            tier={tier}
            textScale={GRID_TEXT_SCALE}
            warning={warning}
            showLabels={showLabels}
            categoryLabel={button ? categoryText(button) : null}
          />
          {button && !dragging && (
            <>
              <span className="cell-handle cell-handle-drag" aria-label={t('cell.move')} {...drag.listeners} {...drag.attributes}>
                <Glyph name="DotsSixVertical" size={14} weight="bold" />
              </span>
              <span
                className="cell-handle cell-handle-menu"
                aria-label={t('cell.openMenu')}
                onClick={(e) => {
                  e.stopPropagation();
                  onSelect(position);
                  e.currentTarget.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: e.clientX, clientY: e.clientY + 12 }));
                }}
              >
                <Glyph name="DotsThree" size={14} weight="bold" />
              </span>
            </>
          )}
        </div>
      </ContextMenu.Trigger>
      </Popover.Anchor>
      <ContextMenu.Portal>
        <ContextMenu.Content className="popover context-menu">{menu}</ContextMenu.Content>
      </ContextMenu.Portal>
    </ContextMenu.Root>
      <Popover.Portal>
        <Popover.Content className="popover cell-editor" side={editorSide} sideOffset={8} style={{ width: 240 }} onOpenAutoFocus={(e) => e.preventDefault()}>
          {editor}
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

function MenuItem({ label, hint, onSelect, disabled, destructive }: { label: string; hint?: React.ReactNode; onSelect: () => void; disabled?: boolean; destructive?: boolean }) {
  return (
    <ContextMenu.Item className={`menu-item ${destructive ? 'is-destructive' : ''}`} disabled={disabled} onSelect={onSelect}>
      <span>{label}</span>
      {hint && <span className="menu-hint">{hint}</span>}
    </ContextMenu.Item>
  );
}

const cmd = (key: string) => (
  <>
    <Glyph name="Command" size={11} />
    {key}
  </>
);

export type GridEditorProps = {
  pageId: string;
  cols: number;
  rows: number;
  buttons: ButtonDef[];
  showLabels: boolean;
  rotation: RotationMode;
  isCurrent: boolean;
  editing: number;
  onSelect: (pageId: string, position: number) => void;
  onCloseEditor: () => void;
  onDragState: (dragging: boolean) => void;
};

export function GridEditor({ pageId, cols, rows, buttons, showLabels, rotation, isCurrent, editing, onSelect, onCloseEditor, onDragState }: GridEditorProps) {
  useTranslation();
  const store = useShellStore();
  const size = cellSizeFor(layoutKey(cols, rows));
  const tier = faceTier(cols);
  const total = cols * rows;
  const [view, setView] = useState(buttons);
  useEffect(() => setView(buttons), [buttons]);
  const latest = useRef(view);
  latest.current = view;
  const [clipVersion, setClipVersion] = useState(0);
  const [activeDrag, setActiveDrag] = useState<number | null>(null);
  const obs = useObsStatus(buttons.some((b) => b.actionType === 'obs'));
  const obsDown = obs !== null && !obs.connected;

  const clipboard = useMemo(
    () =>
      createGridClipboard(pageId, () => total, () => latest.current, {
        upsertButton: (button) => invoke('upsert_button', { button }),
        deleteButton: (id, pid) => invoke('delete_button', { id, pageId: pid }),
        reload: () => store.reloadPageButtons(pageId).catch(() => {}),
        buttonsChanged: () => void emit('buttons-changed').catch(() => {}),
        select: (p) => onSelect(pageId, p),
        error: (text) => sonnerNotifier.show('error', text.startsWith('gridClipboard.') ? t(text) : text),
        edited: (actionType, op) => track('button_edited', { action_kind: actionType, op }),
        newId: () => crypto.randomUUID(),
      }, errorText),
    // The clipboard lives as long as this page's grid.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [pageId, total],
  );
  const clip = clipboard.clip();
  const act = (fn: () => void | Promise<void>) => {
    void Promise.resolve(fn()).finally(() => setClipVersion((v) => v + 1));
  };

  useEffect(() => {
    if (!isCurrent || editing < 0) return;
    const onKey = (e: KeyboardEvent) => {
      if (isTextField(document.activeElement)) return;
      const mod = e.ctrlKey || e.metaKey;
      const k = e.key.toLowerCase();
      if (mod && !e.altKey && ['c', 'x', 'v', 'd'].includes(k)) {
        e.preventDefault();
        if (k === 'c') act(() => clipboard.copy(editing));
        if (k === 'x') act(() => clipboard.cut(editing));
        if (k === 'v') act(() => clipboard.paste(editing));
        if (k === 'd') act(() => clipboard.duplicate(editing));
        return;
      }
      if ((e.key === 'Delete' || e.key === 'Backspace') && latest.current.some((b) => b.position === editing)) {
        e.preventDefault();
        onCloseEditor();
        act(() => clipboard.remove(editing));
        return;
      }
      const dirs: Record<string, 'up' | 'down' | 'left' | 'right'> = { ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right' };
      if (dirs[e.key] && !mod && !e.altKey) {
        e.preventDefault();
        const next = neighbourPosition(editing, dirs[e.key], cols, rows, rotation);
        if (next !== editing) onSelect(pageId, next);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [isCurrent, editing, clipboard, cols, rows, rotation, pageId, onSelect, onCloseEditor]);

  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 3 } }));
  const onDragEnd = async (e: DragEndEvent) => {
    setActiveDrag(null);
    onDragState(false);
    const from = e.active.data.current?.position as number | undefined;
    const to = e.over?.data.current?.position as number | undefined;
    if (from === undefined || to === undefined || from === to) return;
    const dragged = latest.current.find((b) => b.position === from);
    if (!dragged) return;
    // Swap at once in the view; the back end's list replaces it.
    setView((list) => list.map((b) => (b.id === dragged.id ? { ...b, position: to } : b.position === to ? { ...b, position: from } : b)));
    if (editing === from) onSelect(pageId, to);
    try {
      const list = await invoke<ButtonDef[]>('move_button', { buttonId: dragged.id, newPosition: to, newPageId: null, pageId });
      store.setPageButtons(pageId, list);
      await emit('buttons-changed').catch(() => {});
    } catch (err) {
      sonnerNotifier.show('error', errorText(err));
      await store.reloadPageButtons(pageId).catch(() => {});
    }
  };

  const Editor = cellEditor();
  const dims = displayDims(cols, rows, rotation);
  const byPos = new Map(view.map((b) => [b.position, b]));
  const cells = [];
  for (let i = 0; i < total; i++) {
    const p = positionAt(i, cols, rows, rotation);
    const b = byPos.get(p);
    const menu = b ? (
      <>
        <MenuItem label={t('common.copy')} hint={cmd('C')} onSelect={() => act(() => clipboard.copy(p))} />
        <MenuItem label={t('common.cut')} hint={cmd('X')} onSelect={() => act(() => clipboard.cut(p))} />
        <MenuItem label={t('common.paste')} hint={cmd('V')} disabled={!clip} onSelect={() => act(() => clipboard.paste(p))} />
        <MenuItem label={t('cell.duplicate')} hint={cmd('D')} onSelect={() => act(() => clipboard.duplicate(p))} />
        <MenuItem label={t('common.delete')} destructive hint={<Glyph name="Backspace" size={11} />} onSelect={() => act(() => clipboard.remove(p))} />
      </>
    ) : (
      <MenuItem label={t('common.paste')} hint={cmd('V')} disabled={!clip} onSelect={() => act(() => clipboard.paste(p))} />
    );
    cells.push(
      <Cell
        key={p}
        position={p}
        button={b}
        size={size}
        tier={tier}
        selected={isCurrent && editing === p}
        cutSource={!!b && clip?.mode === 'cut' && clip.sourceId === b.id}
        showLabels={showLabels}
        obsDown={obsDown}
        onSelect={(q) => onSelect(pageId, q)}
        menu={menu}
        dragging={activeDrag !== null}
        editorSide={popoverSide(p, cols)}
        editor={isCurrent && editing === p && Editor ? Editor({ pageId, position: p, button: b, close: onCloseEditor }) : null}
        onCloseEditor={onCloseEditor}
      />,
    );
  }
  void clipVersion;
  const activeButton = activeDrag !== null ? byPos.get(activeDrag) : undefined;
  return (
    <DndContext
      sensors={sensors}
      onDragStart={(e) => {
        setActiveDrag((e.active.data.current?.position as number) ?? null);
        onDragState(true);
      }}
      onDragCancel={() => {
        setActiveDrag(null);
        onDragState(false);
      }}
      onDragEnd={(e) => void onDragEnd(e)}
    >
      <RotatingGrid rotation={rotation}>
        <div className="grid" style={{ gridTemplateColumns: `repeat(${dims.cols}, ${size}px)`, gap: CELL_GAP }} data-testid={`grid-${pageId}`}>
          {cells}
        </div>
      </RotatingGrid>
      <DragOverlay dropAnimation={{ duration: 220, easing: 'cubic-bezier(0.22, 1, 0.36, 1)' }}>
        {activeButton ? (
          <div className="grid-cell has-button drag-copy" style={{ width: size, height: size, borderRadius: cellRadius(size) }}>
            <ButtonFace button={activeButton} cell={size} tier={tier} textScale={GRID_TEXT_SCALE} showLabels={showLabels} categoryLabel={categoryText(activeButton)} />
          </div>
        ) : null}
      </DragOverlay>
    </DndContext>
  );
}

const angle = (m: RotationMode) => (m === 'right' ? 90 : 0);

// A change of orientation plays an entry animation from the old angle.
function RotatingGrid({ rotation, children }: { rotation: RotationMode; children: React.ReactNode }) {
  const prev = useRef(rotation);
  const [anim, setAnim] = useState<{ from: number; key: number } | null>(null);
  useEffect(() => {
    if (prev.current !== rotation) {
      setAnim((a) => ({ from: angle(prev.current) - angle(rotation), key: (a?.key ?? 0) + 1 }));
      prev.current = rotation;
    }
  }, [rotation]);
  return (
    <div
      key={anim?.key ?? 0}
      className={anim ? 'vorpane-grid-rotation-animate' : undefined}
      style={anim ? ({ '--vorpane-grid-rotation-from': `${anim.from}deg` } as React.CSSProperties) : undefined}
      onAnimationEnd={() => setAnim(null)}
    >
      {children}
    </div>
  );
}
