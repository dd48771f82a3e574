// Texts of the settings rows that the base catalogue does not hold: the computer name, the OBS
// connection and the reset row. Added to the running catalogue like a plug-in's texts.
import { addBundle } from '../i18n';

export const settingsTexts = {
  en: {
    desktopNameRow: { label: 'Computer name', description: 'The name phones show for this computer.', empty: 'The name must not be empty.' },
    obsSection: {
      title: 'OBS Studio', description: 'obs-websocket connection used by the OBS buttons.',
      host: 'Host', port: 'Port', password: 'Password', passwordPlaceholder: 'No password',
      save: 'Save and connect', remove: 'Forget', connect: 'Reconnect',
      connected: 'Connected', disconnected: 'Not connected', notConfigured: 'Not set up',
      invalidPort: 'The port must be a number from 1 to 65535.',
    },
    resetRow: { title: 'Reset', label: 'Reset Vorpane', description: 'Erase pages, buttons, paired phones and settings, then restart.', button: 'Reset…' },
  },
  ja: {
    desktopNameRow: { label: 'コンピューター名', description: 'スマートフォンに表示されるこのコンピューターの名前です。', empty: '名前を入力してください。' },
    obsSection: {
      title: 'OBS Studio', description: 'OBS ボタンが使う obs-websocket の接続です。',
      host: 'ホスト', port: 'ポート', password: 'パスワード', passwordPlaceholder: 'パスワードなし',
      save: '保存して接続', remove: '削除', connect: '再接続',
      connected: '接続済み', disconnected: '未接続', notConfigured: '未設定',
      invalidPort: 'ポートは 1〜65535 の数字で入力してください。',
    },
    resetRow: { title: 'リセット', label: 'Vorpane をリセット', description: 'ページ、ボタン、ペアリングした端末と設定を消去して再起動します。', button: 'リセット…' },
  },
  ko: {
    desktopNameRow: { label: '컴퓨터 이름', description: '휴대폰에 표시되는 이 컴퓨터의 이름이에요.', empty: '이름을 입력해 주세요.' },
    obsSection: {
      title: 'OBS Studio', description: 'OBS 버튼이 사용하는 obs-websocket 연결이에요.',
      host: '호스트', port: '포트', password: '비밀번호', passwordPlaceholder: '비밀번호 없음',
      save: '저장하고 연결', remove: '삭제', connect: '다시 연결',
      connected: '연결됨', disconnected: '연결 안 됨', notConfigured: '설정 안 됨',
      invalidPort: '포트는 1~65535 사이의 숫자여야 해요.',
    },
    resetRow: { title: '초기화', label: 'Vorpane 초기화', description: '페이지, 버튼, 연결된 기기와 설정을 모두 지우고 다시 시작해요.', button: '초기화…' },
  },
};

export function installSettingsTexts(): void {
  for (const [lang, tree] of Object.entries(settingsTexts)) addBundle(lang, tree);
}
