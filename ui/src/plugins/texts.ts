// Texts of the plug-in host that the base catalogue does not hold. The load failure and the settings
// group name are the same Korean text in every language, as the rest of the plug-in screens; the
// install link's toasts reach a window of any language from outside, so they speak its language.
import { addBundle } from '../i18n';

const loadFailed = '플러그인 로드 실패: {{id}} — {{reason}}';
const install = {
  ko: { installNotFound: '플러그인 "{{id}}" 을 찾을 수 없어요.', installFailed: '플러그인 설치 실패: {{reason}}' },
  en: {
    installNotFound: 'Plug-in "{{id}}" was not found.',
    installFailed: 'Could not install the plug-in: {{reason}}',
  },
  ja: {
    installNotFound: 'プラグイン「{{id}}」が見つかりません。',
    installFailed: 'プラグインをインストールできませんでした: {{reason}}',
  },
};

let installed = false;
export function installPluginTexts(): void {
  if (installed) return;
  installed = true;
  for (const lang of ['ko', 'en', 'ja'] as const)
    addBundle(lang, { plugin: { loadFailed, ...install[lang] }, settings: { sidebar: { pluginsGroup: '플러그인' } } });
}
