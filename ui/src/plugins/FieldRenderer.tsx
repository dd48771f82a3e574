// Draws a list of field descriptors in one compact style, for action editors and settings pages.
import { useState, type ReactNode } from 'react';
import * as Dialog from '@radix-ui/react-dialog';
import { t } from '../i18n';
import { invoke } from '../lib/bridge';
import { useOwnedText } from '../lib/ownedText';
import { Glyph } from '../icons/Glyph';
import { pluginIconString } from './icons';
import { IconView } from '../icons/IconView';
import type { Descriptor } from './schema';
import './fields.css';

export type RendererContext = {
  state: Record<string, unknown>;
  setField: (key: string, value: unknown) => void;
  runAction: (action: string) => void;
  pendingAction: string | null;
};

type D = Descriptor & Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any
const tr = (key: unknown) => (typeof key === 'string' ? t(key) : '');

// Owns its text while focused and while an input method composes (see useOwnedText).
function ComposedInput({
  value,
  onChange,
  multiline,
  ...rest
}: { value: string; onChange: (v: string) => void; multiline?: boolean } & Record<string, unknown>) {
  const props = { ...rest, ...useOwnedText(value, onChange) };
  return multiline ? <textarea {...props} /> : <input {...props} />;
}

function Row({ label, children, align }: { label?: string; children: ReactNode; align?: string }) {
  return (
    <div className={`pf-row ${align === 'left' ? 'pf-left' : ''}`}>
      {label !== undefined && <span className="pf-label">{label}</span>}
      <div className="pf-control">{children}</div>
    </div>
  );
}

function ActionButton({ a, ctx, className }: { a: Record<string, unknown>; ctx: RendererContext; className?: string }) {
  const running = ctx.pendingAction === a.action;
  return (
    <button
      type="button"
      className={`${className ?? 'pf-button'} ${a.style === 'primary' ? 'is-primary' : ''}`}
      disabled={a.disabled === true || running}
      onClick={() => typeof a.action === 'string' && ctx.runAction(a.action)}
    >
      {a.icon !== undefined && <DescriptorIcon icon={a.icon} size={11} />}
      {running ? '…' : tr(a.label)}
    </button>
  );
}

export function DescriptorIcon({ icon, size }: { icon: unknown; size: number }) {
  const s = pluginIconString(icon);
  if (s === '') return null;
  return <IconView icon={s} size={size} />;
}

function Dot({ tone, spinning }: { tone: string; spinning: boolean }) {
  if (spinning) return <span className="spinner pf-spinner" />;
  return <span className={`pf-dot pf-dot-${tone}`} />;
}

function FilePicker({ d, ctx }: { d: D; ctx: RendererContext }) {
  const [busy, setBusy] = useState(false);
  const value = typeof ctx.state[d.key] === 'string' ? (ctx.state[d.key] as string) : '';
  const pick = async (mode: 'file' | 'folder') => {
    setBusy(true);
    try {
      const chosen = await invoke<string | null>('plugin:dialog|open', {
        options: {
          title: tr(d.label),
          multiple: false,
          directory: mode === 'folder',
          filters: mode === 'file' ? d.filters : undefined,
          defaultPath: d.defaultPath,
        },
      });
      if (typeof chosen === 'string') ctx.setField(d.key, chosen);
    } catch {
      // a failed dialog changes nothing
    } finally {
      setBusy(false);
    }
  };
  const name =
    value
      .replace(/[\\/]+$/, '')
      .split(/[\\/]/)
      .pop() ?? '';
  if (d.mode === 'fileOrFolder')
    return (
      <div className="pf-row">
        <button type="button" className="picker-button" disabled={busy} onClick={() => void pick('file')}>
          {t('actions.openFile.label')}
        </button>
        <button type="button" className="picker-button" disabled={busy} onClick={() => void pick('folder')}>
          {t('actions.openFolder.label')}
        </button>
      </div>
    );
  return (
    <Row label={tr(d.label)}>
      <button type="button" className="picker-button" disabled={busy} title={value} onClick={() => void pick(d.mode)}>
        <Glyph name={d.mode === 'folder' ? 'FolderSimple' : 'File'} size={14} />
        <span>{name !== '' ? name : d.placeholder ? t(d.placeholder) : tr(d.label)}</span>
      </button>
    </Row>
  );
}

function SecretInput({
  value,
  onChange,
  loading,
  ...rest
}: { value: string; onChange: (v: string) => void; loading?: boolean } & Record<string, unknown>) {
  const [shown, setShown] = useState(false);
  return (
    <div className="pf-secret">
      <ComposedInput
        {...rest}
        type={shown ? 'text' : 'password'}
        autoComplete="off"
        spellCheck={false}
        value={value}
        onChange={onChange}
      />
      {!loading && (
        <button type="button" className="pf-button" onClick={() => setShown((s) => !s)}>
          {t(shown ? 'textInput.hidePassword' : 'textInput.showPassword')}
        </button>
      )}
    </div>
  );
}

function Markdown({ content }: { content: string }) {
  const blocks: ReactNode[] = [];
  let list: { ordered: boolean; items: string[] } | null = null;
  const endList = () => {
    if (!list) return;
    const L = list.ordered ? 'ol' : 'ul';
    blocks.push(
      <L key={blocks.length}>
        {list.items.map((x, i) => (
          <li key={i}>{inline(x)}</li>
        ))}
      </L>,
    );
    list = null;
  };
  for (const line of content.split('\n')) {
    const bullet = /^[-*] (.*)$/.exec(line);
    const numbered = /^\d+\. (.*)$/.exec(line);
    if (line.trim() === '') endList();
    else if (bullet || numbered) {
      const ordered = !bullet;
      if (list && list.ordered !== ordered) endList();
      list ??= { ordered, items: [] };
      list.items.push((bullet ?? numbered)![1]);
    } else {
      endList();
      blocks.push(<p key={blocks.length}>{inline(line)}</p>);
    }
  }
  endList();
  return <div className="pf-markdown">{blocks}</div>;
}

// Links open with the desktop's default handler, and only for web and mail addresses.
function inline(text: string): ReactNode[] {
  const out: ReactNode[] = [];
  const re = /\*\*([^*]+)\*\*|`([^`]+)`|\[([^\]]+)\]\(([^)\s]+)\)/g;
  let last = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > last) out.push(text.slice(last, m.index));
    if (m[1] !== undefined) out.push(<strong key={out.length}>{m[1]}</strong>);
    else if (m[2] !== undefined) out.push(<code key={out.length}>{m[2]}</code>);
    else {
      const url = m[4];
      out.push(
        <a
          key={out.length}
          href="#"
          onClick={(e) => {
            e.preventDefault();
            if (/^(https?:|mailto:)/i.test(url)) invoke('plugin:opener|open_url', { url }).catch(() => {});
          }}
        >
          {m[3]}
        </a>,
      );
    }
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

function DialogField({ d, ctx, extra }: { d: D; ctx: RendererContext; extra?: ExtraKinds }) {
  const [open, setOpen] = useState(false);
  const controlled = typeof d.triggerLabel !== 'string' || d.triggerLabel === '';
  const isOpen = controlled ? d.open === true : open;
  const change = (o: boolean) => {
    if (controlled) {
      if (!o && typeof d.onClose === 'string') ctx.runAction(d.onClose);
    } else setOpen(o);
  };
  return (
    <Dialog.Root open={isOpen} onOpenChange={change}>
      {!controlled && (
        <Dialog.Trigger asChild>
          <button type="button" className="pf-nav">
            <span>{tr(d.triggerLabel)}</span>
            <Glyph name="CaretRight" size={12} />
          </button>
        </Dialog.Trigger>
      )}
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog pf-dialog" aria-describedby={undefined}>
          <Dialog.Title className="pf-dialog-title">{tr(d.title)}</Dialog.Title>
          {renderList(d.children as D[], ctx, extra)}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export type ExtraKinds = Record<string, (d: D, ctx: RendererContext) => ReactNode>;

function one(d: D, ctx: RendererContext, extra?: ExtraKinds): ReactNode {
  const v = ctx.state[d.key];
  switch (d.kind) {
    case 'group':
      return (
        <div className="pf-group">
          {renderList(d.children as D[], ctx, extra)}
          {(d.trailingStatus || d.trailingAction || d.trailingActions) && (
            <div className="pf-trailing">
              {d.trailingStatus && (
                <span className="pf-status">
                  <Dot tone={d.trailingStatus.tone} spinning={d.trailingStatus.tone === 'busy'} />
                  {tr(d.trailingStatus.label)}
                </span>
              )}
              {[
                ...(d.trailingAction ? [d.trailingAction] : []),
                ...(Array.isArray(d.trailingActions) ? d.trailingActions : []),
              ].map((a, i) => (
                <ActionButton key={i} a={a} ctx={ctx} className={`pf-link pf-variant-${a.variant ?? 'ghost'}`} />
              ))}
            </div>
          )}
        </div>
      );
    case 'banner':
      return (
        <div className={`pf-banner pf-banner-${d.tone}`}>
          <div className="pf-banner-title">{tr(d.title)}</div>
          {Array.isArray(d.actions) && (
            <div className="pf-banner-actions">
              {d.actions.map((a: D, i: number) => (
                <ActionButton key={i} a={a} ctx={ctx} className="pf-pill" />
              ))}
            </div>
          )}
        </div>
      );
    case 'divider':
      return <hr className="pf-divider" />;
    case 'dialog':
      return <DialogField d={d} ctx={ctx} extra={extra} />;
    case 'markdown':
      return <Markdown content={d.content} />;
    case 'info':
      return <div className="pf-info muted">{d.text}</div>;
    case 'text': {
      const text = typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v);
      const input = d.secret ? (
        <SecretInput
          className="text-field"
          value={text}
          loading={d.loading}
          placeholder={d.placeholder ? tr(d.placeholder) : undefined}
          autoFocus={d.autoFocus}
          onChange={(x) => ctx.setField(d.key, x)}
          data-key={d.key}
        />
      ) : (
        <ComposedInput
          className="text-field"
          value={text}
          placeholder={d.placeholder ? tr(d.placeholder) : undefined}
          autoFocus={d.autoFocus}
          onChange={(x) => ctx.setField(d.key, x)}
          data-key={d.key}
          aria-invalid={d.error ? true : undefined}
        />
      );
      const row = (
        <Row label={tr(d.label)} align={d.align}>
          {input}
          {d.trailingAction && <ActionButton a={d.trailingAction} ctx={ctx} />}
        </Row>
      );
      if (!d.error) return row;
      return (
        <>
          {row}
          <div className="pf-field-error" role="status" data-error-for={d.key}>
            {tr(d.error)}
          </div>
        </>
      );
    }
    case 'textarea':
      return (
        <ComposedInput
          multiline
          className="text-field pf-textarea"
          rows={d.rows}
          value={typeof v === 'string' ? v : ''}
          placeholder={d.placeholder ? tr(d.placeholder) : undefined}
          autoFocus={d.autoFocus}
          onChange={(x) => ctx.setField(d.key, x)}
          data-key={d.key}
        />
      );
    case 'number': {
      const n =
        typeof v === 'number'
          ? v
          : typeof v === 'string' && v.trim() !== '' && !Number.isNaN(Number(v))
            ? Number(v)
            : 0;
      return (
        <Row label={tr(d.label)} align={d.align}>
          <input
            type="number"
            className="text-field"
            value={String(n)}
            min={d.min}
            max={d.max}
            step={d.step}
            data-key={d.key}
            onChange={(e) => {
              const x = Number(e.target.value);
              ctx.setField(d.key, e.target.value.trim() === '' || Number.isNaN(x) ? 0 : x);
            }}
          />
          {d.trailingAction && <ActionButton a={d.trailingAction} ctx={ctx} />}
        </Row>
      );
    }
    case 'toggle':
      return (
        <Row label={tr(d.label)}>
          <button
            type="button"
            role="switch"
            aria-checked={v === true}
            data-key={d.key}
            className={`set-switch ${v === true ? 'is-on' : ''}`}
            onClick={() => ctx.setField(d.key, v !== true)}
          >
            <span className="set-switch-thumb" />
          </button>
        </Row>
      );
    case 'select': {
      const options = (Array.isArray(d.options) ? d.options : []) as Array<{ value: string; label: string }>;
      const state = d.state ?? 'ready';
      return (
        <Row label={tr(d.label)} align={d.align}>
          <select
            className="text-field pf-select"
            aria-label={tr(d.label) || undefined}
            data-key={d.key}
            value={typeof v === 'string' ? v : ''}
            disabled={state !== 'ready'}
            onChange={(e) => ctx.setField(d.key, e.target.value)}
          >
            {state === 'loading' ? (
              <option value="">{d.loadingText ? tr(d.loadingText) : t('common.loading')}</option>
            ) : state === 'empty' ? (
              <option value="">{d.emptyText ? tr(d.emptyText) : ''}</option>
            ) : (
              <>
                {(typeof v !== 'string' || !options.some((o) => o.value === v)) && (
                  <option value="" disabled>
                    {d.placeholder ? tr(d.placeholder) : ''}
                  </option>
                )}
                {options.map((o) => (
                  <option key={o.value} value={o.value}>
                    {t(o.label)}
                  </option>
                ))}
              </>
            )}
          </select>
        </Row>
      );
    }
    case 'filePicker':
      return <FilePicker d={d} ctx={ctx} />;
    case 'preview':
      return (
        <div className="pf-preview">
          <span className="pf-preview-icon">
            {d.loading ? <span className="spinner" /> : <DescriptorIcon icon={d.icon} size={20} />}
          </span>
          <div className="pf-preview-text">
            <div className={d.subtitle ? '' : 'muted'}>{tr(d.title)}</div>
            {d.subtitle && <div className="muted">{tr(d.subtitle)}</div>}
          </div>
        </div>
      );
    case 'status': {
      const running = typeof d.action === 'string' && ctx.pendingAction === d.action;
      return (
        <Row label={d.rowLabel ? tr(d.rowLabel) : undefined} align={d.align}>
          <span className="pf-status">
            <Dot tone={d.tone} spinning={d.tone === 'busy' || running} />
            {tr(d.label)}
          </span>
          {typeof d.action === 'string' && (
            <button
              type="button"
              className="pf-button is-accent"
              disabled={d.actionDisabled === true || running}
              onClick={() => ctx.runAction(d.action)}
            >
              {d.actionLabel ? tr(d.actionLabel) : t('common.refresh', undefined, '재확인')}
            </button>
          )}
        </Row>
      );
    }
    case 'value':
      return (
        <Row label={tr(d.label)}>
          <span className="pf-value">{d.value}</span>
        </Row>
      );
    case 'button':
      return <ActionButton a={d} ctx={ctx} />;
    case 'nav': {
      const running = ctx.pendingAction === d.action;
      return (
        <button
          type="button"
          className={`pf-nav ${d.destructive ? 'is-destructive' : ''}`}
          disabled={d.disabled === true || running}
          onClick={() => ctx.runAction(d.action)}
        >
          <span>{tr(d.label)}</span>
          <span className="pf-nav-end">
            {d.value && <span className="muted">{d.value}</span>}
            <Glyph name="CaretRight" size={12} />
          </span>
        </button>
      );
    }
    default: {
      const draw = extra?.[d.kind];
      return draw ? draw(d, ctx) : null;
    }
  }
}

function renderList(list: D[], ctx: RendererContext, extra?: ExtraKinds): ReactNode {
  return list.map((d, i) => (
    <div key={`${d.kind}:${d.key ?? i}`} className="pf-item" data-kind={d.kind}>
      {one(d, ctx, extra)}
    </div>
  ));
}

export function renderFields(descriptors: Descriptor[], ctx: RendererContext, extra?: ExtraKinds): ReactNode {
  return <div className="plugin-fields">{renderList(descriptors as D[], ctx, extra)}</div>;
}
