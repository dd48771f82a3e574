// Previous / indicator / next-or-add of the bottom toolbar, and the page manager above it.
import { useEffect, useState } from 'react';
import * as Popover from '@radix-ui/react-popover';
import * as Tooltip from '@radix-ui/react-tooltip';
import { DndContext, PointerSensor, closestCenter, useSensor, useSensors, type DragEndEvent } from '@dnd-kit/core';
import { SortableContext, arrayMove, rectSortingStrategy, useSortable } from '@dnd-kit/sortable';
import { CSS } from '@dnd-kit/utilities';
import { useTranslation } from 'react-i18next';
import { Glyph } from '../icons/Glyph';
import { IconView } from '../icons/IconView';
import { t } from '../i18n';
import { viewHasShown } from '../shell/deferred';
import type { ButtonDef, Page } from '../lib/types';
import { addPageBlock, CELL_GAP, MAX_PAGES, thumbnailSize } from './gridMath';
import { isImageLikeIcon } from '../icons/iconString';

function Tip({ text, children }: { text: string; children: React.ReactElement }) {
  return (
    <Tooltip.Root delayDuration={300}>
      <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content className="tooltip" sideOffset={6}>
          {text}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

function PageThumbnail({ cols, rows, buttons }: { cols: number; rows: number; buttons: ButtonDef[] }) {
  const size = thumbnailSize(cols, rows);
  const byPos = new Map(buttons.map((b) => [b.position, b]));
  const cells = [];
  for (let p = 0; p < cols * rows; p++) {
    const b = byPos.get(p);
    cells.push(
      <div key={p} className={`thumb-cell ${b ? 'has-button' : ''}`}>
        {b?.icon && <IconView icon={b.icon} size={isImageLikeIcon(b.icon) ? Math.round(size.icon * 1.2) : size.icon} />}
      </div>,
    );
  }
  return (
    <div
      className="thumb"
      style={{
        width: size.width,
        height: size.height,
        gridTemplateColumns: `repeat(${cols}, 1fr)`,
        gridTemplateRows: `repeat(${rows}, 1fr)`,
        gap: CELL_GAP,
      }}
    >
      {cells}
    </div>
  );
}

function SortableTile(props: {
  page: Page;
  index: number;
  draggable: boolean;
  children: React.ReactNode;
  onClick: () => void;
}) {
  const s = useSortable({ id: props.page.id, disabled: !props.draggable });
  return (
    <div
      ref={s.setNodeRef}
      className={`page-tile ${props.draggable ? '' : 'is-dimmed'}`}
      style={{ transform: CSS.Translate.toString(s.transform), transition: s.transition }}
      {...s.attributes}
      {...s.listeners}
      onClick={props.onClick}
      data-testid={`page-tile-${props.index}`}
    >
      {props.children}
    </div>
  );
}

export type PageStripProps = {
  pages: Page[];
  buttonsByPage: Record<string, ButtonDef[]>;
  cols: number;
  rows: number;
  current: number;
  goTo: (index: number, smooth: boolean) => void;
  addPage: () => void;
  deletePage: (page: Page) => void;
  reorder: (ids: string[]) => void;
};

// A number slides in as it changes; those the first view shows with stand still, so that the view
// is whole the moment it appears.
function Digits({ value }: { value: number }) {
  const [still] = useState(() => !viewHasShown());
  return <span className={still ? 'digits' : 'digits is-new'}>{value}</span>;
}

export function PageStrip({
  pages,
  buttonsByPage,
  cols,
  rows,
  current,
  goTo,
  addPage,
  deletePage,
  reorder,
}: PageStripProps) {
  useTranslation();
  const [open, setOpen] = useState(false);
  const [temp, setTemp] = useState<string[] | null>(null);
  const block = addPageBlock(pages, buttonsByPage);
  const addTip = block ? t(block) : t('pageTabs.add');
  const atLast = current >= pages.length - 1;
  const ids = pages.map((p) => p.id);
  // The temporary order is dropped once the reloaded list shows it.
  useEffect(() => {
    if (temp && temp.join('|') === ids.slice(0, MAX_PAGES).join('|')) setTemp(null);
  }, [temp, ids]);
  const managed = pages.slice(0, MAX_PAGES);
  const ordered = temp ? temp.map((id) => managed.find((p) => p.id === id)!).filter(Boolean) : managed;
  const shown = [...ordered, ...pages.slice(MAX_PAGES)];
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 3 } }));
  const onDragEnd = (e: DragEndEvent) => {
    if (!e.over || e.active.id === e.over.id) return;
    const cur = ordered.map((p) => p.id);
    const next = arrayMove(cur, cur.indexOf(String(e.active.id)), cur.indexOf(String(e.over.id)));
    setTemp(next);
    reorder(next);
  };
  const page = pages[current];
  return (
    <Tooltip.Provider>
      <div className="page-strip" role="group" aria-label={t('pageTabs.groupLabel')}>
        <Tip text={t('pageTabs.prev')}>
          <button
            type="button"
            className="icon-button"
            disabled={current <= 0}
            onClick={() => goTo(current - 1, true)}
            aria-label={t('pageTabs.prev')}
          >
            <Glyph name="CaretLeft" size={14} weight="bold" />
          </button>
        </Tip>
        <Popover.Root open={open} onOpenChange={setOpen}>
          <Popover.Trigger asChild>
            <button
              type="button"
              className={`page-indicator ${current >= MAX_PAGES ? 'is-dimmed' : ''}`}
              title={page?.name}
              data-testid="page-indicator"
              aria-label={`${current + 1}/${pages.length} ${t('pageTabs.managePages')}`}
            >
              <Digits key={current + 1} value={current + 1} />
              /
              <Digits key={`n${pages.length}`} value={pages.length} />
            </button>
          </Popover.Trigger>
          <Popover.Portal>
            <Popover.Content
              className="popover page-manager"
              side="top"
              sideOffset={8}
              aria-label={t('pageTabs.managePages')}
            >
              <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
                <SortableContext items={ordered.map((p) => p.id)} strategy={rectSortingStrategy}>
                  <div className="page-grid">
                    {shown.map((p, i) => (
                      <SortableTile
                        key={p.id}
                        page={p}
                        index={i}
                        draggable={i < MAX_PAGES}
                        onClick={() => {
                          goTo(
                            pages.findIndex((x) => x.id === p.id),
                            true,
                          );
                          setOpen(false);
                        }}
                      >
                        <PageThumbnail cols={cols} rows={rows} buttons={buttonsByPage[p.id] ?? []} />
                        <div className="page-tile-name">{p.name}</div>
                        {pages.length > 1 && (
                          <button
                            type="button"
                            className="page-tile-delete"
                            aria-label={t('pageTabs.delete')}
                            onPointerDown={(e) => e.stopPropagation()}
                            onClick={(e) => {
                              e.stopPropagation();
                              deletePage(p);
                            }}
                          >
                            <Glyph name="Minus" size={12} weight="bold" />
                          </button>
                        )}
                      </SortableTile>
                    ))}
                    <button
                      type="button"
                      className="page-tile page-tile-add"
                      disabled={!!block}
                      onClick={() => addPage()}
                      data-testid="page-add-tile"
                    >
                      <Glyph name="Plus" size={20} weight="bold" />
                      {block && <span className="muted">{t(block)}</span>}
                    </button>
                  </div>
                </SortableContext>
              </DndContext>
            </Popover.Content>
          </Popover.Portal>
        </Popover.Root>
        {atLast ? (
          <Tip text={addTip}>
            <span>
              <button
                type="button"
                className="icon-button"
                disabled={!!block}
                onClick={() => addPage()}
                aria-label={addTip}
                data-testid="page-add"
              >
                <Glyph name="Plus" size={14} weight="bold" />
              </button>
            </span>
          </Tip>
        ) : (
          <button
            type="button"
            className="icon-button"
            onClick={() => goTo(current + 1, true)}
            aria-label={t('pageTabs.next')}
          >
            <Glyph name="CaretRight" size={14} weight="bold" />
          </button>
        )}
      </div>
    </Tooltip.Provider>
  );
}
