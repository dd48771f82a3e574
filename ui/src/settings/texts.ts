// Texts of the settings rows that the base catalogue does not hold: the computer name and the reset
// row. Added to the running catalogue like a plug-in's texts.
import { addBundle } from '../i18n';

export const settingsTexts = {
  en: {
    desktopNameRow: {
      label: 'Computer name',
      description: 'The name phones show for this computer.',
      empty: 'The name must not be empty.',
    },
    resetRow: {
      title: 'Reset',
      label: 'Reset Vorpane',
      description: 'Erase pages, buttons, paired phones and settings, then restart.',
      button: 'Reset…',
    },
  },
  ja: {
    desktopNameRow: {
      label: 'コンピューター名',
      description: 'スマートフォンに表示されるこのコンピューターの名前です。',
      empty: '名前を入力してください。',
    },
    resetRow: {
      title: 'リセット',
      label: 'Vorpane をリセット',
      description: 'ページ、ボタン、ペアリングした端末と設定を消去して再起動します。',
      button: 'リセット…',
    },
  },
  ko: {
    desktopNameRow: {
      label: '컴퓨터 이름',
      description: '휴대폰에 표시되는 이 컴퓨터의 이름이에요.',
      empty: '이름을 입력해 주세요.',
    },
    resetRow: {
      title: '초기화',
      label: 'Vorpane 초기화',
      description: '페이지, 버튼, 연결된 기기와 설정을 모두 지우고 다시 시작해요.',
      button: '초기화…',
    },
  },
};

export function installSettingsTexts(): void {
  for (const [lang, tree] of Object.entries(settingsTexts)) addBundle(lang, tree);
}
