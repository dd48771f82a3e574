// OBS Studio buttons: the value is a verb of the desktop's "obs" action ("recording", "streaming",
// "scene:<name>", "mute:<input>"), so presses run on the desktop without this module.
const VERBS = ['recording', 'streaming', 'scene', 'mute'];
const NEEDS_TARGET = new Set(['scene', 'mute']);

function parse(text) {
  const i = typeof text === 'string' ? text.indexOf(':') : -1;
  const verb = i < 0 ? text : text.slice(0, i);
  return { verb: VERBS.includes(verb) ? verb : 'recording', target: i < 0 ? '' : text.slice(i + 1) };
}

function serialize(state) {
  return NEEDS_TARGET.has(state.verb) ? `${state.verb}:${state.target ?? ''}` : state.verb;
}

const texts = {
  en: {
    control: {
      label: 'OBS control',
      description: 'Recording, streaming, scenes and mute in OBS Studio',
      defaultLabel: 'OBS',
      verb: 'Action',
      target: 'Name',
      scenePlaceholder: 'Scene name',
      mutePlaceholder: 'Input name',
      verbs: { recording: 'Toggle recording', streaming: 'Toggle streaming', scene: 'Switch scene', mute: 'Toggle mute' },
    },
  },
  ko: {
    control: {
      label: 'OBS 제어',
      description: 'OBS Studio 녹화, 방송, 장면, 음소거',
      defaultLabel: 'OBS',
      verb: '동작',
      target: '이름',
      scenePlaceholder: '장면 이름',
      mutePlaceholder: '입력 이름',
      verbs: { recording: '녹화 전환', streaming: '방송 전환', scene: '장면 전환', mute: '음소거 전환' },
    },
  },
  ja: {
    control: {
      label: 'OBS 操作',
      description: 'OBS Studio の録画・配信・シーン・ミュート',
      defaultLabel: 'OBS',
      verb: '操作',
      target: '名前',
      scenePlaceholder: 'シーン名',
      mutePlaceholder: '入力名',
      verbs: { recording: '録画の切り替え', streaming: '配信の切り替え', scene: 'シーン切り替え', mute: 'ミュートの切り替え' },
    },
  },
};

export default function register(ctx) {
  ctx.addI18nResources(texts);
  ctx.registerAction({
    id: 'control',
    wireType: 'obs',
    category: 'broadcast',
    label: 'control.label',
    description: 'control.description',
    defaultLabel: 'control.defaultLabel',
    pickerIcon: { kind: 'phosphor', name: 'VideoCamera' },
    defaultIcon: { kind: 'phosphor', name: 'VideoCamera' },
    iconEditable: true,
    order: 0,
    parse,
    serialize,
    createDefault: () => ({ verb: 'recording', target: '' }),
    isValid: (state) => VERBS.includes(state.verb) && (!NEEDS_TARGET.has(state.verb) || state.target.length > 0),
    matchesValue: (text) => typeof text === 'string' && VERBS.includes(text.split(':')[0]),
    schema: (state) => [
      {
        kind: 'select',
        key: 'verb',
        label: 'control.verb',
        options: VERBS.map((v) => ({ value: v, label: `control.verbs.${v}` })),
      },
      ...(NEEDS_TARGET.has(state.verb)
        ? [{ kind: 'text', key: 'target', label: 'control.target', placeholder: `control.${state.verb}Placeholder` }]
        : []),
    ],
  });
}
