// Building blocks of the settings screens: titled groups, framed rows, switches and selects.
import { useEffect, useRef, useState, type ReactNode } from 'react';

export function Group({ title, description, children }: { title: string; description?: string; children: ReactNode }) {
  return (
    <section className="set-group">
      <h3 className="set-group-title">{title}</h3>
      {description && <p className="set-group-desc muted">{description}</p>}
      <div className="set-rows">{children}</div>
    </section>
  );
}

export function Row({
  label,
  description,
  children,
  testId,
}: {
  label: ReactNode;
  description?: string;
  children?: ReactNode;
  testId?: string;
}) {
  return (
    <div className="set-row" data-testid={testId}>
      <div className="set-row-text">
        <div className="set-row-label">{label}</div>
        {description && <div className="set-row-desc muted">{description}</div>}
      </div>
      {children !== undefined && <div className="set-row-control">{children}</div>}
    </div>
  );
}

// null: not read yet (or the read failed) — a placeholder that cannot be switched.
export function Switch({
  value,
  onChange,
  label,
  testId,
}: {
  value: boolean | null;
  onChange: (next: boolean) => void;
  label: string;
  testId?: string;
}) {
  if (value === null) return <span className="set-switch-placeholder" data-testid={testId} aria-label={label} />;
  return (
    <button
      type="button"
      role="switch"
      aria-checked={value}
      aria-label={label}
      data-testid={testId}
      className={`set-switch ${value ? 'is-on' : ''}`}
      onClick={() => onChange(!value)}
    >
      <span className="set-switch-thumb" />
    </button>
  );
}

export type ReadWrite<T> = { read: () => Promise<T>; write: (v: T) => Promise<unknown> };

// A switch whose value is shown only once read, and changes only when the write succeeds.
export function useStoredSwitch(io: ReadWrite<boolean>) {
  const [value, setValue] = useState<boolean | null>(null);
  const busy = useRef(false);
  const ioRef = useRef(io);
  ioRef.current = io;
  useEffect(() => {
    let live = true;
    ioRef.current.read().then(
      (v) => live && setValue(v === true),
      () => live && setValue(null),
    );
    return () => {
      live = false;
    };
  }, []);
  const change = (next: boolean) => {
    if (busy.current) return;
    busy.current = true;
    ioRef.current
      .write(next)
      .then(
        () => setValue(next),
        () => {},
      )
      .finally(() => {
        busy.current = false;
      });
  };
  return [value, change] as const;
}
