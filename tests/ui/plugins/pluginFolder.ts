// Plug-in folders on disk for the loader tests, and a bridge that lists them like the back end.
import {
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  statSync,
  writeFileSync,
  rmSync,
  utimesSync,
  existsSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setModuleImporter } from '../../../ui/src/plugins/loader';
import { FakeBridge } from '../fakeBridge';

export class PluginFolder {
  readonly root = mkdtempSync(join(tmpdir(), 'vorpane-plugins-'));
  // What list_refused_plugins answers.
  refused: Array<{ id: string; folder: string; reason: string }> = [];

  add(folder: string, manifest: unknown, entry: string, entryFile = 'index.mjs'): string {
    const dir = join(this.root, folder);
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'manifest.json'), typeof manifest === 'string' ? manifest : JSON.stringify(manifest));
    // A rewritten entry gets a later modification time, as it would with time between the writes.
    const path = join(dir, entryFile);
    const before = existsSync(path) ? statSync(path).mtimeMs : null;
    writeFileSync(path, entry);
    if (before !== null) utimesSync(path, new Date(), new Date(Math.floor(before) + 1000));
    return dir;
  }
  remove(folder: string): void {
    rmSync(join(this.root, folder), { recursive: true, force: true });
  }
  // What list_plugins answers: folders whose manifest parses with a text id and whose entry exists;
  // `builtins` names the folders the back end checked as built-in copies.
  list(builtins: string[] = []): unknown[] {
    const out: unknown[] = [];
    for (const name of readdirSync(this.root).sort()) {
      const dir = join(this.root, name);
      let manifest: Record<string, unknown>;
      try {
        manifest = JSON.parse(readFileSync(join(dir, 'manifest.json'), 'utf8'));
      } catch {
        continue;
      }
      if (typeof manifest !== 'object' || manifest === null || typeof manifest.id !== 'string') continue;
      const entry = typeof manifest.entry === 'string' ? manifest.entry : 'dist/index.js';
      const path = join(dir, entry);
      if (!existsSync(path)) continue;
      out.push({
        id: manifest.id,
        manifest,
        entry_path: path,
        entry_mtime_ms: Math.floor(statSync(path).mtimeMs),
        builtin: builtins.includes(name),
      });
    }
    return out;
  }
  bridge(builtins: string[] = []): FakeBridge {
    return new FakeBridge()
      .on('plugins_dir', () => this.root)
      .on('install_bundled_plugins', () => builtins)
      .on('list_plugins', () => this.list(builtins))
      .on('list_refused_plugins', () => this.refused)
      .on('plugin_emit_toast', () => null)
      .on('plugin_emit_popover', () => null)
      .on('list_buttons', () => []);
  }
  dispose(): void {
    rmSync(this.root, { recursive: true, force: true });
  }
}

// Entry modules are imported from their files, fresh for every modification time.
export function importFromDisk(): void {
  setModuleImporter((url, path) => {
    // The file's content as a module of its own: a new modification time gives a new module.
    const v = new URL(url).searchParams.get('v') ?? '0';
    const code = `${readFileSync(path, 'utf8')}\n// ${v}`;
    return import(/* @vite-ignore */ `data:text/javascript;base64,${Buffer.from(code).toString('base64')}`);
  });
}

export const manifest = (over: Record<string, unknown> = {}) => ({
  id: 'com.example.probe',
  name: 'Probe',
  version: '1.0.0',
  vorpaneApi: '1',
  entry: 'index.mjs',
  ...over,
});

// An entry with one field-list action whose schema and onExecute the test chooses.
export function fieldAction(
  schema = "[{ kind: 'text', key: 'msg', label: 'msg' }]",
  onExecute = '',
  extra = '',
): string {
  return `export default function register(ctx) {
  ctx.addI18nResources({ en: { run: 'Run probe' }, ko: { run: '프로브' }, ja: { run: 'プローブ' } });
  ctx.registerAction({
    id: 'run', category: 'automation', label: 'run', pickerIcon: { kind: 'phosphor', name: 'Lightning' },
    defaultIcon: { kind: 'phosphor', name: 'Lightning', color: 'red' },
    parse: (t) => ({ msg: t }), serialize: (s) => s.msg ?? '', createDefault: () => ({ msg: 'hello' }),
    schema: (s) => ${schema},
    onExecute: async ({ state, host }) => { ${onExecute} },
  });
  ${extra}
}
`;
}
