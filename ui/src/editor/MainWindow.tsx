// The editor view: title bar, the carousel of page grids, the bottom toolbar.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import * as Select from '@radix-ui/react-select';
import { useTranslation } from 'react-i18next';
import { Glyph } from '../icons/Glyph';
import { t } from '../i18n';
import { invoke } from '../lib/bridge';
import type { Page } from '../lib/types';
import { contactLink } from '../shell/links';
import { useShell, useShellStore } from '../shell/useShell';
import { DevicesPopover } from './DevicesPopover';
import { GridEditor, isTextField } from './GridEditor';
import type { ClipHolder } from './gridClipboard';
import { currentPageIndex, GRID_PRESETS, layoutKey, nextPageName, shownPages, type RotationMode } from './gridMath';
import { PageStrip } from './PageStrip';

function useAppVersion(): string | null {
  const [v, setV] = useState<string | null>(null);
  useEffect(() => {
    invoke<string>('plugin:app|version').then(setV, () => {});
  }, []);
  return v;
}

function RotationToolbar({ mode, setMode }: { mode: RotationMode; setMode: (m: RotationMode) => void }) {
  return (
    <div
      className="rotation-toolbar"
      role="group"
      aria-label={t('rotationToolbar.groupLabel')}
      title={t('rotationToolbar.groupTitle')}
    >
      {(['normal', 'right'] as const).map((m) => (
        <button
          key={m}
          type="button"
          className={`icon-button ${mode === m ? 'is-active' : ''}`}
          aria-label={t(`rotationToolbar.${m}`)}
          aria-pressed={mode === m}
          onClick={() => setMode(m)}
        >
          <Glyph name="DeviceMobileCamera" size={16} style={{ transform: `rotate(${m === 'right' ? 90 : 0}deg)` }} />
        </button>
      ))}
    </div>
  );
}

function TitleBar({ mode, setMode }: { mode: RotationMode; setMode: (m: RotationMode) => void }) {
  const store = useShellStore();
  const version = useAppVersion();
  return (
    <div className="title-bar" data-window-drag>
      <div className="title-left">
        <button
          type="button"
          className="icon-button"
          title={t('gridToolbar.settings')}
          onClick={() => store.openSettings()}
        >
          <Glyph name="GearSix" size={16} />
        </button>
        <DevicesPopover />
      </div>
      <div className="title-right">
        <button
          type="button"
          className="icon-button"
          data-testid="help-button"
          title={t('buttonEditor.contact')}
          onClick={() => void invoke('plugin:opener|open_url', { url: contactLink(version) }).catch(() => {})}
        >
          <Glyph name="Question" size={16} />
        </button>
        <RotationToolbar mode={mode} setMode={setMode} />
        <button
          type="button"
          className="window-button"
          aria-label={t('common.minimize')}
          onClick={() => void invoke('window_minimize_native').catch(() => console.error('minimize failed'))}
        >
          <Glyph name="Minus" size={14} />
        </button>
        <button
          type="button"
          className="window-button window-close"
          aria-label={t('common.close')}
          onClick={() => void invoke('plugin:window|close').catch(() => {})}
        >
          <Glyph name="X" size={14} />
        </button>
      </div>
    </div>
  );
}

function PresetSelect({ value, onChange }: { value: string; onChange: (cols: number, rows: number) => void }) {
  return (
    <Select.Root
      value={value}
      onValueChange={(v) => {
        const p = GRID_PRESETS.find((x) => layoutKey(x.cols, x.rows) === v);
        if (p) onChange(p.cols, p.rows);
      }}
    >
      <Select.Trigger className="preset-trigger" aria-label={t('gridToolbar.gridSize')} data-testid="grid-preset">
        <Select.Value>{value.replace('x', '×')}</Select.Value>
        <Glyph name="CaretUpDown" size={12} />
      </Select.Trigger>
      <Select.Portal>
        <Select.Content className="popover select-content" position="popper" side="top" sideOffset={6}>
          <Select.Viewport>
            {GRID_PRESETS.map((p) => (
              <Select.Item key={p.label} value={layoutKey(p.cols, p.rows)} className="menu-item">
                <Select.ItemText>{p.label}</Select.ItemText>
              </Select.Item>
            ))}
          </Select.Viewport>
        </Select.Content>
      </Select.Portal>
    </Select.Root>
  );
}

export function MainWindow() {
  const s = useShell();
  const store = useShellStore();
  useTranslation();
  const [current, setCurrent] = useState(0);
  const [editing, setEditing] = useState(-1);
  const [dragging, setDragging] = useState(false);
  const carousel = useRef<HTMLDivElement>(null);
  const suppressUntil = useRef(0);
  const frame = useRef<number | null>(null);
  const { cols, rows } = s.grid;
  const pages = s.pages;
  // Only the pages the carousel shows are drawn (a full layout holds hundreds of buttons); the
  // others keep their empty slots, so that the carousel scrolls and snaps as before.
  const [shown, setShown] = useState({ first: 0, last: 0 });
  // The slots' content box, which a grid too large for it is fitted into.
  const [room, setRoom] = useState<{ width: number; height: number } | null>(null);
  const observer = useRef<ResizeObserver | null>(null);
  const measureSlot = useCallback((el: HTMLDivElement | null) => {
    observer.current?.disconnect();
    observer.current = null;
    if (!el) return;
    const fit = (width: number, height: number) =>
      setRoom((r) => (r && r.width === width && r.height === height ? r : { width, height }));
    // Measured as the slot is attached, so that the first frame shows the fitted grid: a grid drawn
    // at one size and then another has its images drawn coarse at first and again half a second later.
    // No grid is drawn before it (its faces would be made and measured only to be drawn again).
    const pad = getComputedStyle(el);
    fit(
      el.clientWidth - parseFloat(pad.paddingLeft || '0') - parseFloat(pad.paddingRight || '0'),
      el.clientHeight - parseFloat(pad.paddingTop || '0') - parseFloat(pad.paddingBottom || '0'),
    );
    if (typeof ResizeObserver === 'undefined') return;
    observer.current = new ResizeObserver(([entry]) => fit(entry.contentRect.width, entry.contentRect.height));
    observer.current.observe(el);
  }, []);
  // Each page's clipboard outlives its grid while the page is scrolled away; another layout starts
  // with none.
  const clips = useRef({ layout: '', byPage: new Map<string, ClipHolder>() });
  if (clips.current.layout !== layoutKey(cols, rows))
    clips.current = { layout: layoutKey(cols, rows), byPage: new Map() };
  const clipOf = (pageId: string): ClipHolder => {
    let held = clips.current.byPage.get(pageId);
    if (!held) clips.current.byPage.set(pageId, (held = { clip: null }));
    return held;
  };

  const goTo = useCallback((index: number, smooth: boolean) => {
    const el = carousel.current;
    if (!el || index < 0) return;
    if (smooth) suppressUntil.current = Date.now() + 600;
    el.scrollTo({ left: index * el.clientWidth, behavior: smooth ? 'smooth' : 'auto' });
    setCurrent(index);
    setEditing(-1);
    // A smooth scroll draws the pages it passes as it reaches them (onScroll); a jump draws its page.
    if (!smooth) setShown({ first: index, last: index });
  }, []);

  useLayoutEffect(() => {
    if (pages.length > 0 && current > pages.length - 1) goTo(pages.length - 1, false);
  }, [pages.length, current, goTo]);
  useEffect(() => setEditing(-1), [cols, rows, current]);
  useEffect(() => {
    if (s.settingsOpen) setEditing(-1);
  }, [s.settingsOpen]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || isTextField(document.activeElement)) return;
      const n = Number(e.key);
      if (Number.isInteger(n) && n >= 1 && n <= 9 && n <= pages.length) {
        e.preventDefault();
        goTo(n - 1, true);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [pages.length, goTo]);

  const onScroll = () => {
    if (frame.current !== null) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      const el = carousel.current;
      if (!el) return;
      const next = shownPages(el.scrollLeft, el.clientWidth, pages.length);
      setShown((r) => (r.first === next.first && r.last === next.last ? r : next));
      if (Date.now() < suppressUntil.current) return;
      const idx = currentPageIndex(el.scrollLeft, el.clientWidth, pages.length);
      setCurrent((c) => {
        if (c !== idx) setEditing(-1);
        return idx;
      });
    });
  };

  const addPage = async () => {
    const page = await store.createPage(nextPageName(pages.length));
    if (page) {
      const list = store.state.pages;
      const idx = list.findIndex((p) => p.id === page.id);
      requestAnimationFrame(() => goTo(idx >= 0 ? idx : list.length - 1, false));
    }
  };
  const deletePage = async (page: Page) => {
    const idx = pages.findIndex((p) => p.id === page.id);
    try {
      await store.deletePage(page.id);
    } catch {
      return;
    }
    if (idx === current) goTo(Math.max(0, idx - 1), false);
  };
  const select = useCallback((_pageId: string, p: number) => setEditing(p), []);
  const closeEditor = useCallback(() => setEditing(-1), []);

  return (
    <div className="main-window">
      <TitleBar mode={s.rotationMode} setMode={(m) => store.set({ rotationMode: m })} />
      <div
        className={`carousel ${dragging ? 'no-scroll' : ''}`}
        ref={carousel}
        onScroll={onScroll}
        data-testid="carousel"
      >
        {pages.map((p, i) => (
          <div
            className="carousel-slot"
            key={p.id}
            ref={i === 0 ? measureSlot : undefined}
            data-testid={`carousel-slot-${i}`}
          >
            {room && ((i >= shown.first && i <= shown.last) || i === current) && (
              <GridEditor
                pageId={p.id}
                cols={cols}
                rows={rows}
                buttons={s.buttonsByPage[p.id] ?? []}
                showLabels={s.showLabels}
                rotation={s.rotationMode}
                isCurrent={i === current}
                editing={i === current ? editing : -1}
                onSelect={select}
                onCloseEditor={closeEditor}
                onDragState={setDragging}
                room={room}
                clipHolder={clipOf(p.id)}
              />
            )}
          </div>
        ))}
      </div>
      <div className="grid-toolbar">
        <PresetSelect
          value={layoutKey(cols, rows)}
          onChange={(c, r) => {
            setEditing(-1);
            void store.setGrid(c, r);
          }}
        />
        <div className="label-toggle" role="group" aria-label={t('gridToolbar.showLabels')}>
          <button
            type="button"
            className={`icon-button ${s.showLabels ? 'is-active' : ''}`}
            aria-pressed={s.showLabels}
            onClick={() => void store.setShowLabels(true)}
            aria-label={t('gridToolbar.labelDefault')}
            data-testid="labels-on"
          >
            <Glyph name="TextT" size={16} />
          </button>
          <button
            type="button"
            className={`icon-button ${!s.showLabels ? 'is-active' : ''}`}
            aria-pressed={!s.showLabels}
            onClick={() => void store.setShowLabels(false)}
            aria-label={t('gridToolbar.labelCompact')}
            data-testid="labels-off"
          >
            <Glyph name="ImageSquare" size={16} />
          </button>
        </div>
        <PageStrip
          pages={pages}
          buttonsByPage={s.buttonsByPage}
          cols={cols}
          rows={rows}
          current={current}
          goTo={goTo}
          addPage={() => void addPage()}
          deletePage={(p) => void deletePage(p)}
          reorder={(ids) => void store.reorderPages(ids)}
        />
      </div>
    </div>
  );
}
