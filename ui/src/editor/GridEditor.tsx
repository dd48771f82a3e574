// One page's grid: cells in display order (rotation preview), selection, arrow keys, drag to swap,
// the context menu and the clipboard keys.
import { useEffect, useMemo, useRef, useState } from 'react';
import {
  DndContext,
  DragOverlay,
  PointerSensor,
  useDraggable,
  useDroppable,
  useSensor,
  useSensors,
  type DragEndEvent,
} from '@dnd-kit/core';
import * as ContextMenu from '@radix-ui/react-context-menu';
import * as Popover from '@radix-ui/react-popover';
import { useTranslation } from 'react-i18next';
import { ButtonFace } from '../faces/ButtonFace';
import { faceText } from '../faces/faceLayout';
import {
  faceTier,
  fallbackCategoryKey,
  GRID_TEXT_SCALE,
  OTHER_CATEGORY_DEFAULT,
  OTHER_CATEGORY_KEY,
} from '../faces/faceLayout';
import { categoryLabelKey, isExecutorKind, registryCategory } from '../actions/registry';
import { Glyph } from '../icons/Glyph';
import { t } from '../i18n';
import { emit, errorText, invoke } from '../lib/bridge';
import type { ButtonDef } from '../lib/types';
import { track } from '../shell/analytics';
import { sonnerNotifier } from '../shell/notify';
import { useShellStore } from '../shell/useShell';
import { createGridClipboard, type ClipHolder } from './gridClipboard';
import {
  cellRadius,
  CELL_GAP,
  displayDims,
  fittedCellSize,
  neighbourPosition,
  popoverSide,
  positionAt,
  type RotationMode,
} from './gridMath';
import { useObsStatus } from './obsStatus';
import { currentKeyPlatform, keyCaps, shortcutHint } from '../shell/keySymbols';
import { cellEditing, editingMode } from './editingController';
import type { ActionDefinition } from '../actions/library';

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

// How every cell of one grid is drawn.
type CellLook = { size: number; tier: 'md' | 'lg'; showLabels: boolean; obsDown: boolean; dragging: boolean };
// Where every cell of one grid reports, by its position.
type CellHandlers = {
  // fromMenu: chosen by its context menu.
  select: (position: number, fromMenu?: boolean) => void;
  arrow: (position: number, key: string) => void;
  closeEditor: () => void;
  element: (position: number, el: HTMLElement | null) => void;
};
type CellProps = {
  position: number;
  button: ButtonDef | undefined;
  selected: boolean;
  cutSource: boolean;
  menu: React.ReactNode;
  // The open editor's content (null: none) and the side it opens on.
  editor: { body: React.ReactNode; side: 'left' | 'right' };
  look: CellLook;
  on: CellHandlers;
};

const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';
function focusables(root: HTMLElement | null): HTMLElement[] {
  return root ? [...root.querySelectorAll<HTMLElement>(FOCUSABLE)] : [];
}

function Cell({ position, button, selected, cutSource, menu, editor, look, on }: CellProps) {
  const { size, tier, showLabels, obsDown, dragging } = look;
  const drag = useDraggable({ id: `cell-${position}`, data: { position }, disabled: !button });
  const self = useRef<HTMLDivElement | null>(null);
  const content = useRef<HTMLDivElement | null>(null);
  const escaped = useRef(false);
  const open = selected && editor.body !== null;
  const drop = useDroppable({ id: `drop-${position}`, data: { position } });
  const warning = !!button && ((button.actionType === 'obs' && obsDown) || isMissingAction(button));
  const style: React.CSSProperties = {
    width: size,
    height: size,
    borderRadius: cellRadius(size),
    opacity: drag.isDragging ? 0 : cutSource ? 0.4 : 1,
  };
  return (
    <Popover.Root open={open} onOpenChange={(o) => !o && on.closeEditor()}>
      <ContextMenu.Root>
        <Popover.Anchor asChild>
          <ContextMenu.Trigger asChild>
            <div
              ref={(el) => {
                drop.setNodeRef(el);
                drag.setNodeRef(el);
                self.current = el;
                on.element(position, el);
              }}
              {...drag.attributes}
              // An empty cell cannot be dragged, but it can be chosen: never announced as disabled.
              aria-disabled={undefined}
              {...drag.listeners}
              className={`grid-cell ${button ? 'has-button' : 'is-empty'} ${selected ? 'is-selected' : ''} ${drop.isOver && !drag.isDragging ? 'is-over' : ''}`}
              style={style}
              tabIndex={0}
              role="button"
              // Named by the text its face shows; an icon-only face by its label or its kind.
              aria-label={
                button
                  ? faceText({ ...button, showLabel: showLabels }, size, tier, categoryText(button)) ||
                    button.label.trim() ||
                    categoryText(button)
                  : t('cell.empty')
              }
              aria-roledescription={undefined}
              aria-haspopup="dialog"
              aria-expanded={open}
              data-position={position}
              data-testid={`cell-${position}`}
              onClick={() => on.select(position)}
              onContextMenu={() => on.select(position, true)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' || e.key === ' ') {
                  e.preventDefault();
                  on.select(position);
                } else if (e.key === 'Tab' && !e.shiftKey && open) {
                  // Into the open editor, which would otherwise close as the focus leaves for the next cell.
                  const first = focusables(content.current)[0];
                  if (first) {
                    e.preventDefault();
                    first.focus();
                  }
                } else if (e.key.startsWith('Arrow')) {
                  // The grid moves the focus itself: the key must not also scroll the carousel,
                  // whose snapping would then carry it to the next page.
                  e.preventDefault();
                  on.arrow(position, e.key);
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
                  <span className="cell-handle cell-handle-drag" aria-hidden>
                    <Glyph name="DotsSixVertical" size={14} weight="bold" />
                  </span>
                  <span
                    className="cell-handle cell-handle-menu"
                    aria-label={t('cell.openMenu')}
                    onPointerDown={(e) => e.stopPropagation()}
                    onClick={(e) => {
                      e.stopPropagation();
                      on.select(position);
                      e.currentTarget.dispatchEvent(
                        new MouseEvent('contextmenu', { bubbles: true, clientX: e.clientX, clientY: e.clientY + 12 }),
                      );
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
        <Popover.Content
          ref={content}
          className="popover cell-editor"
          aria-label={t('buttonEditor.title')}
          side={editor.side}
          sideOffset={8}
          style={{ width: 240 }}
          onOpenAutoFocus={(e) => e.preventDefault()}
          onEscapeKeyDown={() => (escaped.current = true)}
          onCloseAutoFocus={(e) => {
            // Escape hands the focus back to the cell; a click elsewhere leaves it where it went.
            e.preventDefault();
            if (escaped.current) self.current?.focus();
            escaped.current = false;
          }}
          onFocusOutside={(e) => {
            // The focus moving to a cell (back to this one, or the arrows to the next) is the grid's
            // own selection, not a dismissal.
            if (e.target instanceof Element && e.target.closest('.grid-cell')) e.preventDefault();
          }}
          onKeyDown={(e) => {
            // Tab stays in the editor; Shift+Tab from its first field goes back to the cell.
            if (e.key !== 'Tab') return;
            const list = focusables(content.current);
            if (list.length === 0) return;
            const i = list.indexOf(document.activeElement as HTMLElement);
            if (e.shiftKey && i <= 0) {
              e.preventDefault();
              self.current?.focus();
            } else if (!e.shiftKey && i === list.length - 1) {
              e.preventDefault();
              list[0].focus();
            }
          }}
        >
          {editor.body}
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

function MenuItem({
  label,
  hint,
  onSelect,
  disabled,
  destructive,
}: {
  label: string;
  hint?: React.ReactNode;
  onSelect: () => void;
  disabled?: boolean;
  destructive?: boolean;
}) {
  return (
    <ContextMenu.Item
      className={`menu-item ${destructive ? 'is-destructive' : ''}`}
      disabled={disabled}
      onSelect={onSelect}
    >
      <span>{label}</span>
      {hint && <span className="menu-hint">{hint}</span>}
    </ContextMenu.Item>
  );
}

const cmd = (key: string) => shortcutHint(key, currentKeyPlatform());
const deleteHint = () =>
  currentKeyPlatform() === 'mac' ? <Glyph name="Backspace" size={11} /> : keyCaps('delete', 'linux')[0];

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
  // The slot's content box the grid fits in (null: not measured), and where the page's clipboard is
  // kept while its grid is not drawn.
  room?: { width: number; height: number } | null;
  clipHolder?: ClipHolder;
};

export function GridEditor({
  pageId,
  cols,
  rows,
  buttons,
  showLabels,
  rotation,
  isCurrent,
  editing,
  onSelect,
  onCloseEditor,
  onDragState,
  room = null,
  clipHolder,
}: GridEditorProps) {
  useTranslation();
  const store = useShellStore();
  const size = fittedCellSize(cols, rows, rotation, room);
  const tier = faceTier(cols);
  const total = cols * rows;
  const [view, setView] = useState(buttons);
  useEffect(() => setView(buttons), [buttons]);
  const latest = useRef(view);
  latest.current = view;
  const [clipVersion, setClipVersion] = useState(0);
  const [activeDrag, setActiveDrag] = useState<number | null>(null);
  // A picked action, or a request to change the action, for the cell being edited.
  const [pick, setPick] = useState<{ at: number; pending?: ActionDefinition; changing: boolean } | null>(null);
  // An empty cell selected by its context menu: the picker stays shut so the menu's Paste can be
  // chosen; a click, Enter or Space on the cell opens it.
  const [menuOnly, setMenuOnly] = useState<number | null>(null);
  const justPicked = useRef(false);
  const cellEls = useRef(new Map<number, HTMLElement>());
  const focusCell = (p: number) => cellEls.current.get(p)?.focus();
  const obs = useObsStatus(buttons.some((b) => b.actionType === 'obs'));
  const obsDown = obs !== null && !obs.connected;

  const clipboard = useMemo(
    () =>
      createGridClipboard(
        pageId,
        () => total,
        () => latest.current,
        {
          upsertButton: (button) => invoke('upsert_button', { button }),
          deleteButton: (id, pid) => invoke('delete_button', { id, pageId: pid }),
          reload: () => store.reloadPageButtons(pageId).catch(() => {}),
          buttonsChanged: () => void emit('buttons-changed').catch(() => {}),
          select: (p) => {
            setMenuOnly(null);
            onSelect(pageId, p);
          },
          error: (text) => sonnerNotifier.show('error', text.startsWith('gridClipboard.') ? t(text) : text),
          edited: (actionType, op) => track('button_edited', { action_kind: actionType, op }),
          newId: () => crypto.randomUUID(),
        },
        errorText,
        clipHolder,
      ),
    // The clipboard lives as long as its holder (else this page's grid).
    [pageId, total, clipHolder],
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
      const dirs: Record<string, 'up' | 'down' | 'left' | 'right'> = {
        ArrowUp: 'up',
        ArrowDown: 'down',
        ArrowLeft: 'left',
        ArrowRight: 'right',
      };
      // A dialog of its own (the action picker) moves through its lists with the arrows.
      const inDialog = e.target instanceof Element && e.target.closest('[data-own-arrows]') !== null;
      if (dirs[e.key] && !mod && !e.altKey && !inDialog) {
        e.preventDefault();
        const next = neighbourPosition(editing, dirs[e.key], cols, rows, rotation);
        if (next !== editing) {
          onSelect(pageId, next);
          focusCell(next);
        }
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
    setView((list) =>
      list.map((b) =>
        b.id === dragged.id ? { ...b, position: to } : b.position === to ? { ...b, position: from } : b,
      ),
    );
    if (editing === from) onSelect(pageId, to);
    try {
      const list = await invoke<ButtonDef[]>('move_button', {
        buttonId: dragged.id,
        newPosition: to,
        newPageId: null,
        pageId,
      });
      store.setPageButtons(pageId, list);
      await emit('buttons-changed').catch(() => {});
    } catch (err) {
      sonnerNotifier.show('error', errorText(err));
      await store.reloadPageButtons(pageId).catch(() => {});
    }
  };

  const editing_ = cellEditing();
  const here = isCurrent && editing >= 0 ? editing : -1;
  const picked = pick?.at === here ? pick : null;
  const mode =
    menuOnly === here && here >= 0 && !picked
      ? 'none'
      : editingMode(
          here,
          view.some((b) => b.position === here),
          !!picked?.pending,
          !!picked?.changing,
        );
  const closeAll = () => {
    setPick(null);
    onCloseEditor();
  };
  // Without an open editor the arrow keys move the focus between cells; with one, the window's
  // handler above moves the editing position.
  const onArrow = (p: number, key: string) => {
    const dirs: Record<string, 'up' | 'down' | 'left' | 'right'> = {
      ArrowUp: 'up',
      ArrowDown: 'down',
      ArrowLeft: 'left',
      ArrowRight: 'right',
    };
    if (here >= 0 || !dirs[key]) return;
    focusCell(neighbourPosition(p, dirs[key], cols, rows, rotation));
  };
  const look: CellLook = { size, tier, showLabels, obsDown, dragging: activeDrag !== null };
  const byPos = new Map(view.map((b) => [b.position, b]));
  const on: CellHandlers = {
    select: (q, fromMenu) => {
      setMenuOnly(fromMenu && !byPos.has(q) ? q : null);
      onSelect(pageId, q);
    },
    arrow: onArrow,
    closeEditor: closeAll,
    element: (q, el) => {
      if (el) cellEls.current.set(q, el);
      else cellEls.current.delete(q);
    },
  };
  const dims = displayDims(cols, rows, rotation);
  const cells = [];
  for (let i = 0; i < total; i++) {
    const p = positionAt(i, cols, rows, rotation);
    const b = byPos.get(p);
    const menu = b ? (
      <>
        <MenuItem label={t('common.copy')} hint={cmd('C')} onSelect={() => act(() => clipboard.copy(p))} />
        <MenuItem label={t('common.cut')} hint={cmd('X')} onSelect={() => act(() => clipboard.cut(p))} />
        <MenuItem
          label={t('common.paste')}
          hint={cmd('V')}
          disabled={!clip}
          onSelect={() => act(() => clipboard.paste(p))}
        />
        <MenuItem label={t('cell.duplicate')} hint={cmd('D')} onSelect={() => act(() => clipboard.duplicate(p))} />
        <MenuItem
          label={t('common.delete')}
          destructive
          hint={deleteHint()}
          onSelect={() => act(() => clipboard.remove(p))}
        />
      </>
    ) : (
      <MenuItem
        label={t('common.paste')}
        hint={cmd('V')}
        disabled={!clip}
        onSelect={() => act(() => clipboard.paste(p))}
      />
    );
    cells.push(
      <Cell
        key={p}
        position={p}
        button={b}
        selected={isCurrent && editing === p}
        cutSource={!!b && clip?.mode === 'cut' && clip.sourceId === b.id}
        menu={menu}
        editor={{
          body:
            here === p && mode === 'editor' && editing_
              ? editing_.editor({
                  pageId,
                  position: p,
                  button: b,
                  pending: picked?.pending,
                  onRequestChangeAction: () => setPick({ at: p, changing: true }),
                })
              : null,
          side: popoverSide(p, cols),
        }}
        look={look}
        on={on}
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
        <div
          className="grid"
          style={{ gridTemplateColumns: `repeat(${dims.cols}, ${size}px)`, gap: CELL_GAP }}
          data-testid={`grid-${pageId}`}
        >
          {cells}
        </div>
      </RotatingGrid>
      {editing_ &&
        here >= 0 &&
        editing_.picker({
          open: mode === 'picker',
          onPick: (d) => {
            justPicked.current = true;
            setPick({ at: here, pending: d, changing: false });
          },
          onClose: closeAll,
          // A picked action whose editor starts with a text field (text, address) gives it the focus;
          // a picker closed any other way (Escape, a paste into the cell) hands it back to the cell.
          returnFocus: () => {
            const picked = justPicked.current;
            justPicked.current = false;
            const field = picked
              ? document.querySelector<HTMLElement>(
                  `.cell-editor .button-editor-action :is(textarea, input[type="text"], input:not([type]))`,
                )
              : null;
            if (field) field.focus();
            else focusCell(here);
          },
        })}
      <DragOverlay dropAnimation={{ duration: 220, easing: 'cubic-bezier(0.22, 1, 0.36, 1)' }}>
        {activeButton ? (
          <div
            className="grid-cell has-button drag-copy"
            style={{ width: size, height: size, borderRadius: cellRadius(size) }}
          >
            <ButtonFace
              button={activeButton}
              cell={size}
              tier={tier}
              textScale={GRID_TEXT_SCALE}
              showLabels={showLabels}
              categoryLabel={categoryText(activeButton)}
            />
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
