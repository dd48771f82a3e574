// Texts of the built-in actions, merged under "actions.<module>" in every language.
type Tri = readonly [en: string, ko: string, ja: string];
type TriTree = { [key: string]: Tri | TriTree };

const bundles: Record<string, TriTree> = {
  hotkey: {
    label: ['Hotkey', '단축키', 'ショートカット'],
    description: ['Press a key combination', '키 조합을 누릅니다', 'キーの組み合わせを押します'],
    defaultLabel: ['Hotkey', '단축키', 'ショートカット'],
    recording: ['Recording', '입력 중', '入力中'],
    asking: [
      "Waiting for the desktop's permission",
      '데스크톱의 허용을 기다리는 중',
      'デスクトップの許可を待っています',
    ],
    refused: [
      'The desktop did not allow recording',
      '데스크톱이 입력 기록을 허용하지 않았습니다',
      'デスクトップが記録を許可しませんでした',
    ],
    lost: ['The desktop ended the recording', '데스크톱이 입력 기록을 끝냈습니다', 'デスクトップが記録を終了しました'],
    capture: ['Press keys', '키를 누르세요', 'キーを押してください'],
    clear: ['Clear', '지우기', 'クリア'],
    empty: ['Enter keys', '입력하기', 'キーを入力'],
    placeholder: ['Click and press keys', '클릭한 뒤 키를 누르세요', 'クリックしてキーを押してください'],
  },
  launch: {
    label: ['App', '앱', 'アプリ'],
    description: ['Open an app', '앱을 엽니다', 'アプリを開きます'],
    defaultLabel: ['App', '앱', 'アプリ'],
    pickerRow: ['App', '앱', 'アプリ'],
    pickerPlaceholder: ['Choose', '선택하기', '選択'],
  },
  macro: {
    label: ['Macro', '매크로', 'マクロ'],
    description: ['Run several actions in a row', '여러 액션을 차례로 실행합니다', '複数のアクションを順に実行します'],
    defaultLabel: ['Macro', '매크로', 'マクロ'],
    addStep: ['Add step', '단계 추가', 'ステップを追加'],
    removeStep: ['Remove step', '단계 삭제', 'ステップを削除'],
    moveUp: ['Move up', '위로 이동', '上へ移動'],
    moveDown: ['Move down', '아래로 이동', '下へ移動'],
    empty: ['No steps yet', '아직 단계가 없어요', 'ステップはまだありません'],
    delayMs: ['Delay (ms)', '지연 (ms)', '遅延 (ms)'],
    delayHint: ['Wait before the next step', '다음 단계 전에 기다립니다', '次のステップの前に待ちます'],
    addDelay: ['Add delay', '지연 추가', '遅延を追加'],
    removeDelay: ['Remove delay', '지연 삭제', '遅延を削除'],
    stepCount_one: ['{{count}} step', '{{count}}단계', '{{count}} ステップ'],
    stepCount_other: ['{{count}} steps', '{{count}}단계', '{{count}} ステップ'],
    stepNumber: ['Step {{number}}', '{{number}}단계', 'ステップ {{number}}'],
    pickStepAction: ['Pick an action', '액션 선택', 'アクションを選択'],
    editButton: ['Edit steps', '단계 편집', 'ステップを編集'],
    dialogTitle: ['Macro steps', '매크로 단계', 'マクロのステップ'],
    dialogDone: ['Done', '완료', '完了'],
    summaryEmpty: ['No steps', '단계 없음', 'ステップなし'],
    summaryCount_one: ['{{count}} step', '{{count}}단계', '{{count}} ステップ'],
    summaryCount_other: ['{{count}} steps', '{{count}}단계', '{{count}} ステップ'],
  },
  media: {
    subPicker: ['Action', '동작', '動作'],
    playback: {
      label: ['Playback', '재생 컨트롤', '再生コントロール'],
      description: ['Play, pause and skip tracks', '재생, 일시정지, 곡 넘기기', '再生、一時停止、曲送り'],
    },
    audio: {
      label: ['Audio', '음향', 'サウンド'],
      description: ['Change or mute the volume', '볼륨 조절과 음소거', '音量の調整とミュート'],
    },
    brightness: {
      label: ['Brightness', '밝기', '明るさ'],
      description: ['Change the screen brightness', '화면 밝기 조절', '画面の明るさを調整'],
    },
    prev: {
      label: ['Previous track', '이전 곡', '前の曲'],
      description: ['Go to the previous track', '이전 곡으로', '前の曲へ'],
    },
    play: {
      label: ['Play / Pause', '재생/일시정지', '再生/一時停止'],
      description: ['Play or pause', '재생 또는 일시정지', '再生または一時停止'],
    },
    next: {
      label: ['Next track', '다음 곡', '次の曲'],
      description: ['Go to the next track', '다음 곡으로', '次の曲へ'],
    },
    volumeDown: {
      label: ['Volume −', '볼륨 −', '音量 −'],
      description: ['Turn the volume down', '볼륨을 낮춥니다', '音量を下げます'],
    },
    mute: {
      label: ['Mute', '음소거', 'ミュート'],
      description: ['Mute or unmute', '음소거 켜기/끄기', 'ミュートの切り替え'],
    },
    volumeUp: {
      label: ['Volume +', '볼륨 +', '音量 +'],
      description: ['Turn the volume up', '볼륨을 높입니다', '音量を上げます'],
    },
    brightnessDown: {
      label: ['Brightness −', '밝기 −', '明るさ −'],
      description: ['Dim the screen', '화면을 어둡게', '画面を暗く'],
    },
    brightnessUp: {
      label: ['Brightness +', '밝기 +', '明るさ +'],
      description: ['Brighten the screen', '화면을 밝게', '画面を明るく'],
    },
  },
  openFile: {
    label: ['File', '파일', 'ファイル'],
    description: ['Open a file', '파일을 엽니다', 'ファイルを開きます'],
    defaultLabel: ['Open', '열기', '開く'],
    pickerPlaceholder: ['Choose', '선택하기', '選択'],
  },
  openFolder: {
    label: ['Folder', '폴더', 'フォルダ'],
    description: ['Open a folder', '폴더를 엽니다', 'フォルダを開きます'],
    defaultLabel: ['Open', '열기', '開く'],
    pickerPlaceholder: ['Choose', '선택하기', '選択'],
  },
  shortcut: {
    label: ['Apple Shortcut', '애플 단축어', 'Apple ショートカット'],
    description: ['Run a shortcut', '단축어를 실행합니다', 'ショートカットを実行します'],
    defaultLabel: ['Shortcut', '단축어', 'ショートカット'],
    loading: ['Loading shortcuts…', '단축어 목록을 가져오는 중…', 'ショートカット一覧を取得中…'],
    empty: [
      'No shortcuts available. Create one in the Shortcuts app.',
      '사용 가능한 단축어가 없습니다. 단축어 앱에서 만들어주세요.',
      '利用可能なショートカットがありません。ショートカットアプリで作成してください。',
    ],
    noResults: ['No matching shortcuts', '일치하는 단축어가 없어요', '一致するショートカットがありません'],
    pickerRow: ['Shortcut', '단축어', 'ショートカット'],
    pickerPlaceholder: ['Pick a shortcut', '단축어 선택', 'ショートカットを選択'],
  },
  text: {
    label: ['Text', '텍스트', 'テキスト'],
    description: ['Type a text', '텍스트를 입력합니다', 'テキストを入力します'],
    defaultLabel: ['Text', '텍스트', 'テキスト'],
    placeholder: ['Enter the text to type', '타이핑할 텍스트를 입력해주세요', '入力するテキストを入れてください'],
  },
  url: {
    label: ['URL', 'URL', 'URL'],
    description: ['Open a web page', '웹 페이지를 엽니다', 'ウェブページを開きます'],
    defaultLabel: ['URL', 'URL', 'URL'],
    loading: ['Loading…', '불러오는 중…', '読み込み中…'],
    previewPlaceholder: ['Your link will appear here', '여기에 링크가 표시됩니다', 'ここにリンクが表示されます'],
    notAnAddress: [
      'This is not a web address: the button keeps the last one that was.',
      '웹 주소가 아닙니다. 버튼에는 마지막으로 올바르게 입력한 주소가 남아 있습니다.',
      'ウェブアドレスではありません。ボタンには最後に正しく入力したアドレスが残ります。',
    ],
  },
};

export type TextTree = { [key: string]: string | TextTree };

function pick(tree: TriTree, index: 0 | 1 | 2): TextTree {
  const out: TextTree = {};
  for (const [k, v] of Object.entries(tree)) out[k] = Array.isArray(v) ? (v as Tri)[index] : pick(v as TriTree, index);
  return out;
}

const column = { en: 0, ko: 1, ja: 2 } as const;

export function actionBundles(lang: keyof typeof column): TextTree {
  return pick(bundles, column[lang]);
}
