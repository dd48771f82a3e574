// Discord buttons: toggle the microphone's mute and deafen in the Discord desktop client. The page
// reaches the client through the desktop's local relay (ws://127.0.0.1:6450-6454/?v=1&client_id=…),
// which carries Discord's RPC messages to its IPC socket. The user's Discord application id is a
// setting; its access token (rpc and rpc.voice.write scopes) is kept in the desktop's secret store.

const texts = {
  en: {
    mute: { label: 'Toggle mute', defaultLabel: 'Mute', on: 'Microphone muted', off: 'Microphone on' },
    deafen: { label: 'Toggle deafen', defaultLabel: 'Deafen', on: 'Deafened', off: 'Hearing again' },
    status: { ok: 'Connected to Discord', warn: 'Discord is not reachable', error: 'Discord refused the access token', idle: 'Not set up' },
    settings: { clientId: 'Application ID', accessToken: 'Access token', row: 'Discord', retry: 'Reconnect' },
    notReady: 'Discord is not connected',
  },
  ko: {
    mute: { label: '음소거 전환', defaultLabel: '음소거', on: '마이크 음소거됨', off: '마이크 켜짐' },
    deafen: { label: '헤드셋 음소거 전환', defaultLabel: '헤드셋', on: '헤드셋 음소거됨', off: '헤드셋 켜짐' },
    status: { ok: 'Discord 에 연결됨', warn: 'Discord 에 연결할 수 없어요', error: 'Discord 가 액세스 토큰을 거부했어요', idle: '설정 안 됨' },
    settings: { clientId: '애플리케이션 ID', accessToken: '액세스 토큰', row: 'Discord', retry: '다시 연결' },
    notReady: 'Discord 에 연결되지 않았어요',
  },
  ja: {
    mute: { label: 'ミュートの切り替え', defaultLabel: 'ミュート', on: 'マイクをミュートしました', off: 'マイクをオンにしました' },
    deafen: { label: 'スピーカーミュートの切り替え', defaultLabel: 'スピーカー', on: 'スピーカーをミュートしました', off: 'スピーカーをオンにしました' },
    status: { ok: 'Discord に接続済み', warn: 'Discord に接続できません', error: 'Discord がアクセストークンを拒否しました', idle: '未設定' },
    settings: { clientId: 'アプリケーション ID', accessToken: 'アクセストークン', row: 'Discord', retry: '再接続' },
    notReady: 'Discord に接続されていません',
  },
};

export const RELAY_PORTS = [6450, 6451, 6452, 6453, 6454];
const TIMEOUT_MS = 5000;

// One RPC link per page: the relay socket, its state and the answers still awaited.
export function createLink(host, ports = RELAY_PORTS) {
  let socket = null;
  let state = 'idle'; // idle | connecting | ready | authed | refused | down
  let nonce = 0;
  const waiting = new Map();
  const watchers = new Set();
  let retry = null;
  let wanted = null;
  const set = (s) => {
    if (s === state) return;
    state = s;
    for (const w of [...watchers]) w(s);
  };
  const dropAll = (why) => {
    for (const [, w] of waiting) w.reject(new Error(why));
    waiting.clear();
  };
  const request = (cmd, args) => new Promise((resolve, reject) => {
    if (!socket || socket.state !== 'open') return reject(new Error(host.t('notReady')));
    const id = `vp-${++nonce}`;
    const timer = setTimeout(() => {
      waiting.delete(id);
      reject(new Error(host.t('notReady')));
    }, TIMEOUT_MS);
    waiting.set(id, {
      resolve: (v) => { clearTimeout(timer); resolve(v); },
      reject: (e) => { clearTimeout(timer); reject(e); },
    });
    socket.send(JSON.stringify({ cmd, args, nonce: id }));
  });
  const onMessage = async (data) => {
    let m;
    try {
      m = JSON.parse(typeof data === 'string' ? data : new TextDecoder().decode(data));
    } catch {
      return;
    }
    if (m.cmd === 'DISPATCH' && m.evt === 'READY') {
      set('ready');
      const token = await host.secrets.get('accessToken').catch(() => null);
      if (!token) return;
      try {
        await request('AUTHENTICATE', { access_token: token });
        set('authed');
      } catch {
        set('refused');
      }
      return;
    }
    const w = m.nonce ? waiting.get(m.nonce) : undefined;
    if (!w) return;
    waiting.delete(m.nonce);
    if (m.evt === 'ERROR') w.reject(new Error(m.data?.message ?? 'Discord error'));
    else w.resolve(m.data);
  };
  // The relay listens on the first free port of five: each is tried in turn.
  const open = (clientId, i = 0) => {
    if (wanted !== clientId) return;
    if (i >= ports.length) {
      set('down');
      retry = setTimeout(() => open(clientId, 0), 10000);
      return;
    }
    set('connecting');
    const h = host.ws.connect(`ws://127.0.0.1:${ports[i]}/?v=1&client_id=${encodeURIComponent(clientId)}`, { autoReconnect: false });
    let opened = false;
    h.onMessage((d) => void onMessage(d));
    h.onOpen(() => {
      opened = true;
      socket = h;
    });
    h.onClose(() => {
      h.close();
      if (socket === h) socket = null;
      dropAll(host.t('notReady'));
      if (wanted !== clientId) return;
      if (opened) {
        set('down');
        retry = setTimeout(() => open(clientId, 0), 5000);
      } else open(clientId, i + 1);
    });
  };
  return {
    get state() {
      return state;
    },
    watch(w) {
      watchers.add(w);
      return () => watchers.delete(w);
    },
    request,
    start(clientId) {
      const id = typeof clientId === 'string' ? clientId.trim() : '';
      if (id === wanted && socket) return;
      this.stop();
      wanted = id || null;
      if (wanted) open(wanted);
      else set('idle');
    },
    stop() {
      wanted = null;
      if (retry) clearTimeout(retry);
      retry = null;
      const s = socket;
      socket = null;
      s?.close();
      dropAll(host.t('notReady'));
    },
  };
}

let link = null;

// Flips one voice setting ("mute" or "deaf") and answers its new value.
export async function toggleVoice(l, field, host) {
  if (!l || l.state !== 'authed') throw new Error(host.t('notReady'));
  const now = await l.request('GET_VOICE_SETTINGS', {});
  const next = !now?.[field];
  await l.request('SET_VOICE_SETTINGS', { [field]: next });
  return next;
}

function voiceAction(id, field) {
  return {
    id, category: 'discord', label: `${id}.label`, defaultLabel: `${id}.defaultLabel`,
    pickerIcon: { kind: 'phosphor', name: field === 'mute' ? 'MicrophoneSlash' : 'SpeakerSlash' },
    defaultIcon: { kind: 'phosphor', name: field === 'mute' ? 'MicrophoneSlash' : 'SpeakerSlash' },
    parse: () => ({}), serialize: () => field, createDefault: () => ({}), isValid: () => true,
    schema: () => [{ kind: 'status', rowLabel: 'settings.row', tone: toneOf(link?.state), label: `status.${statusKey(link?.state)}` }],
    async onExecute({ host }) {
      const next = await toggleVoice(link, field, host);
      host.toast(`${id}.${next ? 'on' : 'off'}`, { tone: 'info' });
    },
  };
}

const statusKey = (s) => (s === 'authed' ? 'ok' : s === 'refused' ? 'error' : s === 'down' || s === 'ready' || s === 'connecting' ? 'warn' : 'idle');
const toneOf = (s) => ({ ok: 'ok', error: 'error', warn: s === 'connecting' ? 'busy' : 'warn', idle: 'idle' })[statusKey(s)];

const settings = {
  createDefault: () => ({ clientId: '', accessToken: '', status: 'idle' }),
  schema: (s) => [
    { kind: 'status', rowLabel: 'settings.row', tone: toneOf(s.status), label: `status.${statusKey(s.status)}`, action: 'retry', actionLabel: 'settings.retry' },
    { kind: 'text', key: 'clientId', label: 'settings.clientId' },
    { kind: 'text', key: 'accessToken', label: 'settings.accessToken', secret: true },
  ],
  actions: {
    retry({ state }) {
      link?.stop();
      link?.start(state.clientId);
      return { ...state, status: link?.state ?? 'idle' };
    },
  },
};

export default function register(ctx) {
  ctx.addI18nResources(texts);
  ctx.registerAction(voiceAction('mute', 'mute'));
  ctx.registerAction(voiceAction('deafen', 'deaf'));
  ctx.registerSettings(settings);
  ctx.onReady((host) => {
    link?.stop();
    link = createLink(host);
    const show = (status) => {
      const cur = host.config.get() ?? settings.createDefault();
      if (cur.status !== status) host.config.set({ ...cur, status });
    };
    link.watch(show);
    let clientId = (host.config.get() ?? {}).clientId;
    link.start(clientId);
    // A new application id (or a token saved meanwhile) connects again.
    host.config.subscribe((v) => {
      const id = v && typeof v.clientId === 'string' ? v.clientId : '';
      if (id !== clientId) {
        clientId = id;
        link.start(id);
      }
    });
  });
}
