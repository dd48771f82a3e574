// Texts of the plug-in host that the base catalogue does not hold; the same Korean text in every
// language, as the rest of the plug-in screens.
import { addBundle } from '../i18n';

const plugin = {
  loadFailed: '플러그인 로드 실패: {{id}} — {{reason}}',
  installNotFound: '플러그인 "{{id}}" 을 찾을 수 없어요.',
  installFailed: '플러그인 설치 실패: {{reason}}',
};

let installed = false;
export function installPluginTexts(): void {
  if (installed) return;
  installed = true;
  for (const lang of ['ko', 'en', 'ja'])
    addBundle(lang, { plugin, settings: { sidebar: { pluginsGroup: '플러그인' } } });
}
