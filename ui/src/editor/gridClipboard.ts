// Copy, cut, paste, duplicate and delete on one page's grid. Each page has a clipboard of its own,
// held where it outlives the page's grid while that page is scrolled away.
import type { ButtonDef } from '../lib/types';
import { firstFreePosition } from './gridMath';

export type ClipPayload = Pick<ButtonDef, 'label' | 'icon' | 'actionType' | 'actionValue'>;
export type Clip = { payload: ClipPayload; mode: 'copy' | 'cut'; sourceId: string };
export type ClipHolder = { clip: Clip | null };

export type GridOps = {
  upsertButton(button: ButtonDef): Promise<unknown>;
  deleteButton(id: string, pageId: string): Promise<unknown>;
  reload(): Promise<unknown>;
  buttonsChanged(): void;
  select(position: number): void;
  error(text: string): void;
  edited?(actionType: string, op: 'delete'): void;
  newId(): string;
};

function payloadOf(b: ButtonDef): ClipPayload {
  return { label: b.label, icon: b.icon, actionType: b.actionType, actionValue: b.actionValue };
}

export function newButton(id: string, pageId: string, position: number, p: ClipPayload): ButtonDef {
  return {
    id,
    pageId,
    position,
    label: p.label,
    icon: p.icon,
    actionType: p.actionType,
    actionValue: p.actionValue,
    showLabel: true,
  };
}

export function createGridClipboard(
  pageId: string,
  total: () => number,
  buttons: () => ButtonDef[],
  ops: GridOps,
  errText: (e: unknown) => string,
  held: ClipHolder = { clip: null },
) {
  const at = (p: number) => buttons().find((b) => b.position === p);
  // The cell is selected once the reloaded list holds its new button, so the editor opens on the
  // filled cell and not the picker of the empty one.
  const finish = async (select?: number) => {
    await ops.reload();
    if (select !== undefined) ops.select(select);
    ops.buttonsChanged();
  };
  const guard = async (fn: () => Promise<void>) => {
    try {
      await fn();
    } catch (e) {
      ops.error(errText(e));
    }
  };
  return {
    clip: () => held.clip,
    copy(p: number, mode: 'copy' | 'cut' = 'copy') {
      const b = at(p);
      if (b) held.clip = { payload: payloadOf(b), mode, sourceId: b.id };
    },
    cut(p: number) {
      this.copy(p, 'cut');
    },
    paste(p: number): Promise<void> {
      const c = held.clip;
      if (!c || p < 0 || p >= total()) return Promise.resolve();
      const target = at(p);
      if (c.mode === 'cut' && target?.id === c.sourceId) {
        held.clip = null;
        return Promise.resolve();
      }
      return guard(async () => {
        // The cell must be free before the new button can take it; if storing the new one fails,
        // the replaced button is put back, and a cut source is only deleted once its copy is stored.
        const fresh = newButton(ops.newId(), pageId, p, c.payload);
        if (target) await ops.deleteButton(target.id, pageId);
        try {
          await ops.upsertButton(fresh);
        } catch (e) {
          if (target) await ops.upsertButton(target).catch(() => {});
          throw e;
        }
        if (c.mode === 'cut') {
          await ops.deleteButton(c.sourceId, pageId);
          held.clip = null;
        }
        await finish(p);
      });
    },
    duplicate(p: number): Promise<void> {
      const b = at(p);
      if (!b) return Promise.resolve();
      const occupied = new Set(buttons().map((x) => x.position));
      const q = firstFreePosition(p, occupied, total());
      if (q < 0) {
        ops.error('gridClipboard.noEmptySlot');
        return Promise.resolve();
      }
      return guard(async () => {
        await ops.upsertButton(newButton(ops.newId(), pageId, q, payloadOf(b)));
        await finish(q);
      });
    },
    remove(p: number): Promise<void> {
      const b = at(p);
      if (!b) return Promise.resolve();
      return guard(async () => {
        await ops.deleteButton(b.id, pageId);
        ops.edited?.(b.actionType, 'delete');
        if (held.clip?.sourceId === b.id) held.clip = null;
        await finish();
      });
    },
  };
}

export type GridClipboard = ReturnType<typeof createGridClipboard>;
