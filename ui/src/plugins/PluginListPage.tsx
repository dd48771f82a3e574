// The plug-in list of the settings dialog: a card per plug-in that is not a system plug-in, with
// its switch, folder and remove buttons, the plug-ins that failed to load with a retry button, and
// the folders the desktop refused for claiming a built-in plug-in's id.
// The texts are Korean in every language.
import { useState, useSyncExternalStore } from 'react';
import { useTranslation } from 'react-i18next';
import { currentLanguage, t, textLanguage } from '../i18n';
import { getAction } from '../actions/library';
import { errorText, invoke } from '../lib/bridge';
import { useShellStore } from '../shell/useShell';
import { useConfirm } from '../shell/confirm';
import {
  getPluginsVersion,
  listFailedPlugins,
  listLoadedPlugins,
  reconcilePlugins,
  retryLoadPlugin,
  setPluginEnabled,
  subscribePlugins,
  type FailedPlugin,
  type PluginListEntry,
} from './loader';
import { describe as describeManifest } from './manifest';

const reveal = (pluginId: string) => void invoke('reveal_plugin_folder', { pluginId }).catch(() => {});

function FailedCard({ f, confirm }: { f: FailedPlugin; confirm: (text: string) => Promise<boolean> }) {
  const [busy, setBusy] = useState(false);
  const folder = f.folder;
  // A folder the desktop refused has nothing to retry: it can be looked at or removed.
  const remove = async (name: string) => {
    if (!(await confirm(`"${name}" 폴더를 제거할까요?`))) return;
    setBusy(true);
    try {
      await invoke('remove_plugin', { pluginId: name });
      void reconcilePlugins();
    } catch (e) {
      window.alert(`제거 실패: ${errorText(e)}`);
      setBusy(false);
    }
  };
  return (
    <div className="plugin-card is-failed" data-testid="plugin-failed-card" data-plugin={f.id} data-folder={folder}>
      <div className="plugin-card-head">
        <strong>{f.id}</strong>
        {folder && <span className="muted">{folder}/</span>}
      </div>
      <div className="plugin-card-reason" data-testid="plugin-failed-reason">
        {f.error}
      </div>
      {folder ? (
        <div className="plugin-card-buttons">
          <button type="button" className="secondary-button" onClick={() => reveal(folder)}>
            폴더 보기
          </button>
          <button type="button" className="secondary-button" disabled={busy} onClick={() => void remove(folder)}>
            {busy ? '제거 중…' : '제거'}
          </button>
        </div>
      ) : (
        <button
          type="button"
          className="secondary-button"
          disabled={busy}
          onClick={() => {
            setBusy(true);
            void retryLoadPlugin(f.id).finally(() => setBusy(false));
          }}
        >
          {busy ? '재시도 중…' : '재시도'}
        </button>
      )}
    </div>
  );
}

function Detail({ label, value }: { label: string; value: string | undefined }) {
  if (!value) return null;
  return (
    <div className="plugin-detail">
      <span className="muted">{label}</span>
      <span className="selectable" lang={textLanguage(value)}>
        {value}
      </span>
    </div>
  );
}

// The actions a loaded plug-in offers, named as the action picker names them.
function ActionList({ ids }: { ids: string[] }) {
  useTranslation();
  if (ids.length === 0) return null;
  return (
    <div className="plugin-detail" data-testid="plugin-actions">
      <span className="muted">액션</span>
      <ul className="plugin-action-list">
        {ids.map((id) => {
          const def = getAction(id);
          const name = def ? t(def.label) : id;
          return (
            <li key={id} lang={textLanguage(name)}>
              {name}
            </li>
          );
        })}
      </ul>
    </div>
  );
}

function PluginCard({ p, confirm }: { p: PluginListEntry; confirm: (text: string) => Promise<boolean> }) {
  const store = useShellStore();
  const [removing, setRemoving] = useState(false);
  const m = p.manifest;
  const remove = async () => {
    if (!(await confirm(`"${m.name}" 을 제거할까요? 폴더가 삭제되고 다음 reconcile (~5초) 에 unload 됩니다.`))) return;
    setRemoving(true);
    try {
      await invoke('remove_plugin', { pluginId: m.id });
      void reconcilePlugins();
    } catch (e) {
      window.alert(`제거 실패: ${errorText(e)}`);
      setRemoving(false);
    }
  };
  return (
    <div className={`plugin-card ${p.enabled ? '' : 'is-off'}`} data-testid="plugin-card" data-plugin={m.id}>
      <div className="plugin-card-head">
        <strong lang={textLanguage(m.name)}>{m.name}</strong>
        <span className="muted">v{m.version}</span>
        <span className="plugin-card-spacer" />
        <button
          type="button"
          role="switch"
          aria-checked={p.enabled}
          title={p.enabled ? '비활성화' : '활성화'}
          data-testid="plugin-switch"
          className={`set-switch ${p.enabled ? 'is-on' : ''}`}
          onClick={() => setPluginEnabled(m.id, !p.enabled)}
        >
          <span className="set-switch-thumb" />
        </button>
      </div>
      <div className="plugin-card-buttons">
        <button type="button" className="secondary-button" onClick={() => reveal(m.id)}>
          폴더 보기
        </button>
        <button
          type="button"
          className="secondary-button"
          data-testid="plugin-remove"
          disabled={removing}
          onClick={() => void remove()}
        >
          {removing ? '제거 중…' : '제거'}
        </button>
      </div>
      <Detail label="설명" value={describeManifest(m, currentLanguage())} />
      <Detail label="제작자" value={m.author?.name} />
      <Detail label="홈페이지" value={m.homepage} />
      <Detail label="저장소" value={m.repository} />
      <Detail label="ID" value={m.id} />
      <ActionList ids={p.actionIds} />
      {p.hasSettings && (
        <button
          type="button"
          className="set-row set-link"
          onClick={() => store.set({ settingsSection: `plugin:${m.id}` })}
        >
          <span className="set-row-label">설정 열기</span>
          <span className="muted">›</span>
        </button>
      )}
    </div>
  );
}

export function PluginListPage() {
  useSyncExternalStore(subscribePlugins, getPluginsVersion, getPluginsVersion);
  const [confirmNode, confirm] = useConfirm();
  const plugins = listLoadedPlugins().filter((p) => !p.system);
  const failed = listFailedPlugins();
  return (
    // Its own texts are Korean in every language.
    <section className="set-group plugin-list" data-testid="plugin-list" lang="ko">
      <div className="plugin-list-head">
        <h3 className="set-group-title">플러그인</h3>
        <button type="button" className="secondary-button" onClick={() => reveal('')}>
          플러그인 폴더 열기
        </button>
      </div>
      {failed.length > 0 && (
        <>
          <div className="plugin-list-heading">로드 실패</div>
          {failed.map((f) => (
            <FailedCard key={f.folder ?? f.id} f={f} confirm={confirm} />
          ))}
        </>
      )}
      {plugins.length === 0 ? (
        <div className="plugin-empty">아직 설치된 플러그인이 없습니다. 플러그인 폴더에 드롭하면 자동 로드됩니다.</div>
      ) : (
        plugins.map((p) => <PluginCard key={p.manifest.id} p={p} confirm={confirm} />)
      )}
      {confirmNode}
    </section>
  );
}
