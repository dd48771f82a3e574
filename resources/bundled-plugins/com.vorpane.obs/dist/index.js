// OBS Studio buttons and the OBS connection's settings. A button's value is a verb of the desktop's
// "obs" action ("recording", "streaming", "scene:<name>", "mute:<input>"), so a press runs in the
// desktop program at once; this module offers the actions, their editors with the scenes and audio
// inputs of the connected OBS, and the connection settings, all through the desktop's OBS commands.
// While OBS is connected its state is shown under the buttons' labels on the phones.

const texts = {
  en: {
    record: { label: 'Toggle recording', defaultLabel: 'Record' },
    stream: { label: 'Toggle streaming', defaultLabel: 'Stream' },
    scene: { label: 'Switch scene', defaultLabel: 'Scene', field: 'Scene', loading: 'Loading scenes…', empty: 'No scenes', placeholder: 'Choose a scene' },
    mute: { label: 'Toggle mute', defaultLabel: 'Mute', field: 'Audio input', loading: 'Loading inputs…', empty: 'No audio inputs', placeholder: 'Choose an input' },
    live: { recording: '● REC', streaming: '● LIVE', scene: 'On air', muted: 'Muted' },
    offline: 'OBS is not connected', reconnect: 'Reconnect',
    settings: {
      host: 'Host', port: 'Port', password: 'Password', save: 'Save and connect', forget: 'Forget',
      status: { ok: 'Connected', warn: 'Not connected', idle: 'Not set up' }, connectRow: 'OBS WebSocket', recheck: 'Check again',
      invalidPort: 'The port must be a number from 1 to 65535.', connected: 'Connected to OBS', failed: 'Could not connect to OBS',
    },
  },
  ko: {
    record: { label: '녹화 전환', defaultLabel: '녹화' },
    stream: { label: '방송 전환', defaultLabel: '방송' },
    scene: { label: '장면 전환', defaultLabel: '장면', field: '장면', loading: '장면 불러오는 중…', empty: '장면 없음', placeholder: '장면 선택' },
    mute: { label: '음소거 전환', defaultLabel: '음소거', field: '오디오 입력', loading: '입력 불러오는 중…', empty: '오디오 입력 없음', placeholder: '입력 선택' },
    live: { recording: '● 녹화 중', streaming: '● 방송 중', scene: '송출 중', muted: '음소거됨' },
    offline: 'OBS 에 연결되지 않았어요', reconnect: '다시 연결',
    settings: {
      host: '호스트', port: '포트', password: '비밀번호', save: '저장하고 연결', forget: '삭제',
      status: { ok: '연결됨', warn: '연결 안 됨', idle: '설정 안 됨' }, connectRow: 'OBS WebSocket', recheck: '재확인',
      invalidPort: '포트는 1~65535 사이의 숫자여야 해요.', connected: 'OBS 에 연결했어요', failed: 'OBS 에 연결하지 못했어요',
    },
  },
  ja: {
    record: { label: '録画の切り替え', defaultLabel: '録画' },
    stream: { label: '配信の切り替え', defaultLabel: '配信' },
    scene: { label: 'シーン切り替え', defaultLabel: 'シーン', field: 'シーン', loading: 'シーンを読み込み中…', empty: 'シーンがありません', placeholder: 'シーンを選択' },
    mute: { label: 'ミュートの切り替え', defaultLabel: 'ミュート', field: '音声入力', loading: '入力を読み込み中…', empty: '音声入力がありません', placeholder: '入力を選択' },
    live: { recording: '● 録画中', streaming: '● 配信中', scene: '放送中', muted: 'ミュート中' },
    offline: 'OBS に接続されていません', reconnect: '再接続',
    settings: {
      host: 'ホスト', port: 'ポート', password: 'パスワード', save: '保存して接続', forget: '削除',
      status: { ok: '接続済み', warn: '未接続', idle: '未設定' }, connectRow: 'OBS WebSocket', recheck: '再確認',
      invalidPort: 'ポートは 1〜65535 の数字で入力してください。', connected: 'OBS に接続しました', failed: 'OBS に接続できませんでした',
    },
  },
};

const glyph = (name) => ({ kind: 'phosphor', name });

// What every OBS action shares: its texts, its icon, the desktop's "obs" action type and the
// editor's reconnect.
function obsAction(id, icon, order, rest) {
  return {
    id, wireType: 'obs', category: 'broadcast', label: `${id}.label`, defaultLabel: `${id}.defaultLabel`,
    pickerIcon: glyph(icon), defaultIcon: glyph(icon), order, actions: { reconnect }, ...rest,
  };
}

// The two toggles carry no target; scene and mute name one.
function toggle(id, verb, icon, order) {
  return obsAction(id, icon, order, {
    parse: () => ({}), serialize: () => verb, createDefault: () => ({}), isValid: () => true,
    matchesValue: (text) => text === verb,
    schema: (_s, caps) => offlineBanner(caps),
  });
}

function targeted(id, verb, icon, order, listKey) {
  const prefix = `${verb}:`;
  return obsAction(id, icon, order, {
    parse: (text) => ({ target: typeof text === 'string' && text.startsWith(prefix) ? text.slice(prefix.length) : '' }),
    serialize: (s) => `${prefix}${s.target ?? ''}`,
    createDefault: () => ({ target: '' }),
    isValid: (s) => typeof s.target === 'string' && s.target.length > 0,
    matchesValue: (text) => typeof text === 'string' && text.startsWith(prefix) && text.length > prefix.length,
    onChange: (next, prev, host) => {
      if (next.target && next.target !== prev.target) host.setLabel(next.target);
    },
    schema: (s, caps) => {
      const obs = caps.getCapability('obs');
      const list = obs && Array.isArray(obs[listKey]) ? obs[listKey] : null;
      const names = (list ?? []).map((x) => (typeof x === 'string' ? x : x && typeof x.name === 'string' ? x.name : String(x)));
      // A stored target that OBS does not list (yet) stays choosable.
      if (s.target && !names.includes(s.target)) names.unshift(s.target);
      const state = obs?.status?.connected && list === null ? 'loading' : names.length === 0 ? 'empty' : 'ready';
      return [
        ...offlineBanner(caps),
        { kind: 'select', key: 'target', label: `${id}.field`, options: names.map((n) => ({ value: n, label: n })), state,
          loadingText: `${id}.loading`, emptyText: `${id}.empty`, placeholder: `${id}.placeholder` },
      ];
    },
  });
}

function offlineBanner(caps) {
  const obs = caps.getCapability('obs');
  if (!obs || !obs.status || obs.status.connected) return [];
  return [{ kind: 'banner', tone: 'warn', title: 'offline', actions: [{ label: 'reconnect', action: 'reconnect', style: 'primary' }] }];
}

async function reconnect({ host }) {
  const obs = host.getCapability('obs');
  if (obs && typeof obs.reconnect === 'function') await obs.reconnect();
}

// --- settings: the back end keeps the connection, its password in the desktop's secret store ---

function statusOf(s) {
  return s && s.connected ? 'ok' : s && s.configured ? 'warn' : 'idle';
}

function parsePort(v) {
  const n = typeof v === 'number' ? v : Number(String(v ?? '').trim());
  return Number.isInteger(n) && n >= 1 && n <= 65535 ? n : null;
}

const settings = {
  createDefault: () => ({ host: '127.0.0.1', port: 4455, password: '', status: 'idle' }),
  schema: (s) => [
    { kind: 'status', rowLabel: 'settings.connectRow', tone: s.status === 'ok' ? 'ok' : s.status === 'warn' ? 'warn' : 'idle',
      label: `settings.status.${s.status === 'ok' || s.status === 'warn' ? s.status : 'idle'}`, action: 'refresh',
      actionLabel: 'settings.recheck' },
    { kind: 'text', key: 'host', label: 'settings.host', placeholder: 'settings.host' },
    { kind: 'number', key: 'port', label: 'settings.port', min: 1, max: 65535, step: 1 },
    { kind: 'text', key: 'password', label: 'settings.password', secret: true },
    { kind: 'group', children: [
      { kind: 'button', label: 'settings.save', action: 'save', style: 'primary' },
      ...(s.status !== 'idle' ? [{ kind: 'button', label: 'settings.forget', action: 'forget' }] : []),
    ] },
  ],
  actions: {
    async refresh({ state, host }) {
      const st = await host.desktop.invoke('obs_status');
      return { ...state, status: statusOf(st) };
    },
    async save({ state, host }) {
      const port = parsePort(state.port);
      if (port === null) throw new Error(host.t('settings.invalidPort'));
      const current = await host.desktop.invoke('obs_get_config').catch(() => null);
      // An empty field keeps the stored password; the back end keeps it in the secret store.
      const password = state.password ? state.password : current?.password ?? null;
      const config = { host: String(state.host ?? '').trim() || '127.0.0.1', port, password };
      await host.desktop.invoke('obs_set_config', { config });
      let st;
      try {
        st = await host.desktop.invoke('obs_connect');
      } catch (e) {
        st = await host.desktop.invoke('obs_status').catch(() => ({ configured: true, connected: false }));
        host.toast(host.t('settings.failed'), { tone: 'warn' });
        return { ...state, host: config.host, port, password: '', status: statusOf(st) };
      }
      host.toast(host.t(st.connected ? 'settings.connected' : 'settings.failed'), { tone: st.connected ? 'success' : 'warn' });
      return { ...state, host: config.host, port, password: '', status: statusOf(st) };
    },
    async forget({ state, host }) {
      await host.desktop.invoke('obs_set_config', { config: null });
      return { ...state, password: '', status: 'idle' };
    },
  },
};

// --- state on the phones: a sub-label under each button while its output runs, its scene is on the
// program or its input is muted ---

const LIVE_TEXT = { record: 'live.recording', stream: 'live.streaming', scene: 'live.scene', mute: 'live.muted' };
const actionOfValue = (v) => (v === 'recording' ? 'record' : v === 'streaming' ? 'stream' : v.startsWith('scene:') ? 'scene' : v.startsWith('mute:') ? 'mute' : null);

// The sub-label patches that make each OBS button show `live` (null: OBS not connected); buttons
// that already show the right text are left alone.
export function liveSubLabels(buttons, live, t) {
  const on = {
    record: () => live.recording === true,
    stream: () => live.streaming === true,
    scene: (v) => v === `scene:${live.scene}`,
    mute: (v) => live.muted?.[v.slice('mute:'.length)] === true,
  };
  const out = new Map();
  for (const b of buttons) {
    const actionId = b.actionType === 'obs' ? actionOfValue(b.actionValue) : null;
    if (!actionId) continue;
    const subLabel = live && on[actionId](b.actionValue) ? t(LIVE_TEXT[actionId]) : '';
    if ((b.subLabel ?? '') !== subLabel) out.set(b.actionValue, { actionId, actionValue: b.actionValue, subLabel });
  }
  return [...out.values()];
}

// One pass: OBS's state against what the buttons show, from the status `st` just read. While OBS is
// not connected it only looks again when the last pass left something shown.
export function liveWatcher(ctx, host) {
  let shows = true;
  let busy = false;
  return async function pass(st) {
    if (busy) return;
    busy = true;
    try {
      if (!st?.connected && !shows) return;
      const buttons = await host.desktop.invoke('list_buttons', { pageId: null });
      const inputs = [...new Set(buttons.filter((b) => b.actionType === 'obs' && b.actionValue.startsWith('mute:')).map((b) => b.actionValue.slice(5)))];
      const live = st?.connected ? await host.desktop.invoke('obs_live_state', { inputs }).catch(() => null) : null;
      const patches = liveSubLabels(buttons, live, (k) => host.t(k));
      shows = live !== null;
      if (patches.length) ctx.patchActionLabels(patches);
    } catch (e) {
      console.warn('[plugin com.vorpane.obs] state pass failed:', e);
    } finally {
      busy = false;
    }
  };
}

// How often the status is read: often enough for the phones' sub-labels while OBS is connected,
// and seldom while it is not, when nothing but the settings page's status line depends on it.
const CONNECTED_MS = 2000;
const OFFLINE_MS = 5000;

export default function register(ctx) {
  ctx.addI18nResources(texts);
  ctx.registerAction(toggle('record', 'recording', 'Record', 10));
  ctx.registerAction(toggle('stream', 'streaming', 'Broadcast', 20));
  ctx.registerAction(targeted('scene', 'scene', 'Monitor', 30, 'scenes'));
  ctx.registerAction(targeted('mute', 'mute', 'SpeakerSlash', 40, 'audioInputs'));
  ctx.registerSettings(settings);
  // The page shows what the back end holds: its host and port once at start (later edits are the
  // user's until saved), and the connection's state at every status read.
  ctx.onReady(async (host) => {
    const live = liveWatcher(ctx, host);
    const read = async (first) => {
      let st = null;
      try {
        const [config, status] = await Promise.all([
          first ? host.desktop.invoke('obs_get_config').catch(() => null) : null,
          host.desktop.invoke('obs_status').catch(() => null),
        ]);
        st = status;
        const cur = host.config.get() ?? settings.createDefault();
        const next = { ...cur, ...(config ? { host: config.host, port: config.port } : {}), status: statusOf(st) };
        if (JSON.stringify(next) !== JSON.stringify(cur)) host.config.set(next);
        void live(st);
      } catch (e) {
        console.warn('[plugin com.vorpane.obs] status read failed:', e);
      } finally {
        setTimeout(() => void read(false), st?.connected ? CONNECTED_MS : OFFLINE_MS);
      }
    };
    await read(true);
  });
}
