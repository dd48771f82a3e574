// The settings dialog: a sidebar of sections, all mounted at once with only the active one shown.
import * as Dialog from '@radix-ui/react-dialog';
import { useRef, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { invoke } from '../lib/bridge';
import { t, textLanguage } from '../i18n';
import { contactLink, UNIVERSAL_LINK_ORIGIN } from '../shell/links';
import { focusReturn } from '../shell/focusReturn';
import { useToastsBottom } from '../shell/toastRoom';
import { useShell, useShellStore } from '../shell/useShell';
import { GeneralSection } from './GeneralSection';
import { ConnectionSection } from './ConnectionSection';
import { Group, Row } from './rows';
import { useAppVersion } from './appVersion';
import { isPluginSection, pluginSectionBody, usePluginSidebar } from '../plugins/settingsSections';
import '../plugins/plugins.css';
import './settings.css';

export const SECTIONS = ['general', 'connection', 'info'] as const;
export type SectionKey = (typeof SECTIONS)[number];

// The section this dialog draws itself, or none for a plug-in's page and for a key that names no
// section (a plug-in not loaded): that one opens as an empty section of its own name.
export function sectionOf(key: string): SectionKey | null {
  if (key === '') return 'general';
  return (SECTIONS as readonly string[]).includes(key) ? (key as SectionKey) : null;
}

export const PRIVACY_URL = `${UNIVERSAL_LINK_ORIGIN}/privacy`;
export const TERMS_URL = `${UNIVERSAL_LINK_ORIGIN}/terms`;

function openUrl(url: string): void {
  invoke('plugin:opener|open_url', { url }).catch(() => {});
}

function InfoSection() {
  const version = useAppVersion();
  return (
    <Group title={t('settings.sidebar.info')}>
      {version && (
        <Row label={t('settings.info.version')}>
          <span className="selectable" data-testid="app-version">
            {version}
          </span>
        </Row>
      )}
      {(
        [
          ['settings.footer.contact', contactLink(version)],
          ['settings.footer.privacy', PRIVACY_URL],
          ['settings.footer.terms', TERMS_URL],
        ] as const
      ).map(([key, url]) => (
        <button key={key} type="button" className="set-row set-link" onClick={() => openUrl(url)}>
          <span className="set-row-label">{t(key)}</span>
          <span className="muted">↗</span>
        </button>
      ))}
    </Group>
  );
}

export function SettingsDialog() {
  const s = useShell();
  const store = useShellStore();
  useTranslation();
  const plugins = usePluginSidebar();
  const opener = useRef<HTMLElement | null>(null);
  // Keeps `--toasts-bottom` up to date: the panel starts below the toasts at the top (settings.css).
  useToastsBottom();
  const pluginPage = isPluginSection(s.settingsSection) ? s.settingsSection : null;
  const active = pluginPage ? null : sectionOf(s.settingsSection);
  const unknown = !pluginPage && !active ? s.settingsSection : null;
  const body: Record<SectionKey, ReactNode> = {
    general: <GeneralSection />,
    connection: <ConnectionSection />,
    info: <InfoSection />,
  };
  return (
    <Dialog.Root open onOpenChange={(open) => !open && store.closeSettings()}>
      <Dialog.Portal>
        <Dialog.Overlay className="set-backdrop" />
        <Dialog.Content
          className="set-panel"
          data-testid="settings-dialog"
          aria-describedby={undefined}
          {...focusReturn(opener)}
        >
          <Dialog.Title className="sr-only">{t('common.settings')}</Dialog.Title>
          <nav className="set-sidebar">
            {SECTIONS.map((key) => (
              <button
                key={key}
                type="button"
                data-testid={`settings-tab-${key}`}
                className={`set-tab ${key === active ? 'is-active' : ''}`}
                aria-current={key === active ? 'page' : undefined}
                onClick={() => store.set({ settingsSection: key })}
              >
                {t(`settings.sidebar.${key}`)}
              </button>
            ))}
            <hr className="set-divider" />
            {plugins.map((e) =>
              'heading' in e ? (
                <div key={`h:${e.heading}`} className="set-sidebar-heading" lang={textLanguage(e.heading)}>
                  {e.heading}
                </div>
              ) : (
                <button
                  key={e.key}
                  type="button"
                  data-testid={`settings-tab-${e.key}`}
                  className={`set-tab ${e.key === pluginPage ? 'is-active' : ''}`}
                  aria-current={e.key === pluginPage ? 'page' : undefined}
                  onClick={() => store.set({ settingsSection: e.key })}
                >
                  {e.label}
                </button>
              ),
            )}
          </nav>
          <div className="set-content">
            {SECTIONS.map((key) => (
              <div key={key} className="set-section" hidden={key !== active} data-section={key}>
                {body[key]}
              </div>
            ))}
            {unknown && <div className="set-section" data-section={unknown} data-testid="settings-unknown-section" />}
            {pluginPage && (
              <div className="set-section" data-section={pluginPage}>
                {pluginSectionBody(pluginPage)}
              </div>
            )}
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
