// Discord buttons: toggle the microphone's mute and deafen in the Discord desktop client. The page
// reaches the client through the desktop's local relay (ws://127.0.0.1:PORT/?v=1&client_id=…&key=…),
// which carries Discord's RPC messages to its IPC socket. The desktop names the relay's port and the
// key of this start: another user may hold a port the relay could have used, and must never be sent
// the access token. The user names a Discord application of
// their own (its id and client secret); signing in asks Discord to authorise it (AUTHORIZE), trades
// the code for tokens at Discord's OAuth2 token endpoint and authenticates the link with them. The
// client secret and the tokens are kept in the desktop's secret store; an expired access token is
// renewed with the refresh token.

const texts = {
  en: {
    mute: { label: 'Toggle mute', defaultLabel: 'Mute', on: 'Microphone muted', off: 'Microphone on' },
    deafen: { label: 'Toggle deafen', defaultLabel: 'Deafen', on: 'Deafened', off: 'Hearing again' },
    status: { ok: 'Connected to Discord', warn: 'Discord is not reachable', error: 'Discord refused the access token', idle: 'Not set up', signIn: 'Not signed in' },
    settings: { clientId: 'Application ID', clientSecret: 'Client secret', redirectUri: 'Redirect URI', row: 'Discord', retry: 'Reconnect', signIn: 'Sign in with Discord', signOut: 'Sign out' },
    notReady: 'Discord is not connected',
    signIn: { noClient: 'Enter the application id and client secret first', failed: 'Discord sign-in failed', denied: 'Discord did not authorise the application', done: 'Signed in to Discord' },
  },
  ko: {
    mute: { label: '음소거 전환', defaultLabel: '음소거', on: '마이크 음소거됨', off: '마이크 켜짐' },
    deafen: { label: '헤드셋 음소거 전환', defaultLabel: '헤드셋', on: '헤드셋 음소거됨', off: '헤드셋 켜짐' },
    status: { ok: 'Discord 에 연결됨', warn: 'Discord 에 연결할 수 없어요', error: 'Discord 가 액세스 토큰을 거부했어요', idle: '설정 안 됨', signIn: '로그인 안 됨' },
    settings: { clientId: '애플리케이션 ID', clientSecret: '클라이언트 시크릿', redirectUri: '리디렉션 URI', row: 'Discord', retry: '다시 연결', signIn: 'Discord 로 로그인', signOut: '로그아웃' },
    notReady: 'Discord 에 연결되지 않았어요',
    signIn: { noClient: '먼저 애플리케이션 ID 와 클라이언트 시크릿을 입력하세요', failed: 'Discord 로그인에 실패했어요', denied: 'Discord 가 애플리케이션을 승인하지 않았어요', done: 'Discord 에 로그인했어요' },
  },
  ja: {
    mute: { label: 'ミュートの切り替え', defaultLabel: 'ミュート', on: 'マイクをミュートしました', off: 'マイクをオンにしました' },
    deafen: { label: 'スピーカーミュートの切り替え', defaultLabel: 'スピーカー', on: 'スピーカーをミュートしました', off: 'スピーカーをオンにしました' },
    status: { ok: 'Discord に接続済み', warn: 'Discord に接続できません', error: 'Discord がアクセストークンを拒否しました', idle: '未設定', signIn: '未ログイン' },
    settings: { clientId: 'アプリケーション ID', clientSecret: 'クライアントシークレット', redirectUri: 'リダイレクト URI', row: 'Discord', retry: '再接続', signIn: 'Discord でログイン', signOut: 'ログアウト' },
    notReady: 'Discord に接続されていません',
    signIn: { noClient: '先にアプリケーション ID とクライアントシークレットを入力してください', failed: 'Discord へのログインに失敗しました', denied: 'Discord がアプリケーションを承認しませんでした', done: 'Discord にログインしました' },
  },
};

// The relay's port and key, as the desktop tells them; a failure means it is not listening.
export const relayEndpoint = (host) => () => host.desktop.invoke('discord_relay_endpoint');
export const TOKEN_URL = 'https://discord.com/api/oauth2/token';
export const SCOPES = ['rpc', 'rpc.voice.read', 'rpc.voice.write'];
const TIMEOUT_MS = 5000;
// The user answers Discord's authorisation prompt in its own window.
const AUTHORIZE_TIMEOUT_MS = 120000;

const form = (fields) => Object.entries(fields).filter(([, v]) => v !== undefined && v !== '')
  .map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`).join('&');

// Trades a grant (an authorisation code or a refresh token) for tokens at Discord's endpoint.
export async function requestTokens(host, fields) {
  const res = await host.http.post(TOKEN_URL, {
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Accept: 'application/json' },
    body: form(fields), timeout: 15000,
  });
  const body = typeof res.body === 'string' ? (() => { try { return JSON.parse(res.body); } catch { return null; } })() : res.body;
  if (res.status !== 200 || !body || typeof body.access_token !== 'string' || body.access_token === '') {
    const why = body && typeof body.error === 'string' ? `${body.error}${body.error_description ? `: ${body.error_description}` : ''}` : `HTTP ${res.status}`;
    throw new Error(`${host.t('signIn.failed')} (${why})`);
  }
  return body;
}

async function keepTokens(host, tokens) {
  await host.secrets.set('accessToken', tokens.access_token);
  if (typeof tokens.refresh_token === 'string' && tokens.refresh_token !== '') await host.secrets.set('refreshToken', tokens.refresh_token);
}

const secret = (host, name) => host.secrets.get(name).then((v) => (typeof v === 'string' && v !== '' ? v : null), () => null);

// One RPC link per page: the relay socket, its state and the answers still awaited. `endpoint` gives
// the relay's {port, key}.
export function createLink(host, endpoint = relayEndpoint(host)) {
  let socket = null;
  let state = 'idle'; // idle | connecting | ready (not signed in) | authed | refused | down
  let nonce = 0;
  const waiting = new Map();
  const watchers = new Set();
  let retry = null;
  let wanted = null;
  let settings = () => ({});
  const set = (s) => {
    if (s === state) return;
    state = s;
    for (const w of [...watchers]) w(s);
  };
  const dropAll = (why) => {
    for (const [, w] of waiting) w.reject(new Error(why));
    waiting.clear();
  };
  const request = (cmd, args, timeout = TIMEOUT_MS) => new Promise((resolve, reject) => {
    if (!socket || socket.state !== 'open') return reject(new Error(host.t('notReady')));
    const id = `vp-${++nonce}`;
    const timer = setTimeout(() => {
      waiting.delete(id);
      reject(new Error(host.t('notReady')));
    }, timeout);
    waiting.set(id, {
      resolve: (v) => { clearTimeout(timer); resolve(v); },
      reject: (e) => { clearTimeout(timer); reject(e); },
    });
    socket.send(JSON.stringify({ cmd, args, nonce: id }));
  });
  const authenticate = async (token) => {
    await request('AUTHENTICATE', { access_token: token });
    set('authed');
  };
  // On READY: the stored access token, else one renewed with the refresh token; none: not signed in.
  const resume = async () => {
    const token = await secret(host, 'accessToken');
    if (!token) return set('ready');
    try {
      return await authenticate(token);
    } catch {
      // expired or revoked: renewed below when possible
    }
    const refresh = await secret(host, 'refreshToken');
    const clientSecret = await secret(host, 'clientSecret');
    if (!refresh || !clientSecret || !wanted) return set('refused');
    try {
      const tokens = await requestTokens(host, { client_id: wanted, client_secret: clientSecret, grant_type: 'refresh_token', refresh_token: refresh });
      await keepTokens(host, tokens);
      await authenticate(tokens.access_token);
    } catch {
      set('refused');
    }
  };
  const onMessage = async (data) => {
    let m;
    try {
      m = JSON.parse(typeof data === 'string' ? data : new TextDecoder().decode(data));
    } catch {
      return;
    }
    if (m.cmd === 'DISPATCH' && m.evt === 'READY') {
      set('ready');
      await resume();
      return;
    }
    const w = m.nonce ? waiting.get(m.nonce) : undefined;
    if (!w) return;
    waiting.delete(m.nonce);
    if (m.evt === 'ERROR') w.reject(new Error(m.data?.message ?? 'Discord error'));
    else w.resolve(m.data);
  };
  // Only where the desktop says the relay listens: nothing is tried on a port of its own guessing.
  const down = (clientId, after) => {
    set('down');
    retry = setTimeout(() => open(clientId), after);
  };
  // A stop ends its generation: what the sockets of an earlier one report changes nothing.
  let generation = 0;
  let closing = Promise.resolve();
  const open = async (clientId) => {
    const mine = generation;
    const current = () => mine === generation && wanted === clientId;
    if (!current()) return;
    set('connecting');
    // The socket of the last stop still closing would be handed out again for the same address.
    await closing;
    let relay;
    try {
      relay = await endpoint();
    } catch {
      relay = null;
    }
    if (!current()) return;
    if (!relay || !Number.isInteger(relay.port) || relay.port <= 0 || typeof relay.key !== 'string') return down(clientId, 10000);
    const h = host.ws.connect(`ws://127.0.0.1:${relay.port}/?v=1&client_id=${encodeURIComponent(clientId)}&key=${encodeURIComponent(relay.key)}`, { autoReconnect: false });
    let opened = false;
    h.onMessage((d) => void onMessage(d));
    h.onOpen(() => {
      opened = true;
      socket = h;
    });
    h.onClose(() => {
      h.close();
      if (socket === h) socket = null;
      if (!current()) return;
      dropAll(host.t('notReady'));
      down(clientId, opened ? 5000 : 10000);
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
    // Asks Discord to authorise the application, trades the code for tokens and authenticates.
    async signIn() {
      const clientSecret = await secret(host, 'clientSecret');
      if (!wanted || !clientSecret) throw new Error(host.t('signIn.noClient'));
      if (!socket || (state !== 'ready' && state !== 'refused' && state !== 'authed')) throw new Error(host.t('notReady'));
      let grant;
      try {
        grant = await request('AUTHORIZE', { client_id: wanted, scopes: SCOPES }, AUTHORIZE_TIMEOUT_MS);
      } catch (e) {
        throw new Error(`${host.t('signIn.denied')} (${e instanceof Error ? e.message : String(e)})`);
      }
      if (!grant || typeof grant.code !== 'string') throw new Error(host.t('signIn.denied'));
      const redirect = settings().redirectUri;
      const tokens = await requestTokens(host, {
        client_id: wanted, client_secret: clientSecret, grant_type: 'authorization_code', code: grant.code,
        redirect_uri: typeof redirect === 'string' ? redirect.trim() : undefined,
      });
      await keepTokens(host, tokens);
      try {
        await authenticate(tokens.access_token);
      } catch (e) {
        set('refused');
        throw e;
      }
    },
    async signOut() {
      await host.secrets.delete('accessToken').catch(() => {});
      await host.secrets.delete('refreshToken').catch(() => {});
      const id = wanted;
      this.stop();
      this.start(id);
    },
    useSettings(read) {
      settings = read;
    },
    start(clientId) {
      const id = typeof clientId === 'string' ? clientId.trim() : '';
      if (id === wanted && socket) return;
      this.stop();
      wanted = id || null;
      if (wanted) void open(wanted);
      else set('idle');
    },
    stop() {
      generation += 1;
      wanted = null;
      if (retry) clearTimeout(retry);
      retry = null;
      const s = socket;
      socket = null;
      s?.close();
      if (s?.state === 'closing') closing = new Promise((r) => s.onClose(() => r()));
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

const statusKey = (s) => (s === 'authed' ? 'ok' : s === 'refused' ? 'error' : s === 'ready' ? 'signIn' : s === 'down' || s === 'connecting' ? 'warn' : 'idle');
const toneOf = (s) => ({ ok: 'ok', error: 'error', signIn: 'warn', warn: s === 'connecting' ? 'busy' : 'warn', idle: 'idle' })[statusKey(s)];

const settings = {
  createDefault: () => ({ clientId: '', clientSecret: '', redirectUri: '', status: 'idle' }),
  schema: (s) => [
    { kind: 'status', rowLabel: 'settings.row', tone: toneOf(s.status), label: `status.${statusKey(s.status)}`, action: 'retry', actionLabel: 'settings.retry' },
    { kind: 'text', key: 'clientId', label: 'settings.clientId' },
    { kind: 'text', key: 'clientSecret', label: 'settings.clientSecret', secret: true },
    { kind: 'text', key: 'redirectUri', label: 'settings.redirectUri', placeholder: 'http://localhost' },
    s.status === 'authed'
      ? { kind: 'button', label: 'settings.signOut', action: 'signOut' }
      : { kind: 'button', label: 'settings.signIn', action: 'signIn', style: 'primary', disabled: s.status !== 'ready' && s.status !== 'refused' },
  ],
  actions: {
    retry({ state }) {
      link?.stop();
      link?.start(state.clientId);
      return { ...state, status: link?.state ?? 'idle' };
    },
    async signIn({ state, host }) {
      if (!link) throw new Error(host.t('notReady'));
      await link.signIn();
      host.toast(host.t('signIn.done'), { tone: 'success' });
      return { ...state, status: link.state };
    },
    async signOut({ state }) {
      await link?.signOut();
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
    link.useSettings(() => host.config.get() ?? {});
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
