import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorText, invoke } from '../lib/bridge';
import { changeLanguage, currentLanguage, isSupportedLanguage, LANGUAGE_NAMES, SUPPORTED_LANGUAGES, t } from '../i18n';
import { currentThemeChoice, readThemeChoice, setThemeChoice, type ThemeChoice } from '../theme/theme';
import { Group, Row, Switch, useStoredSwitch } from './rows';
import { useConfirm } from '../shell/confirm';
import { UpdateRow } from './UpdateRow';
import { fullReset } from './demoGrid';

const autostart = {
  read: () => invoke<boolean>('plugin:autostart|is_enabled'),
  write: (on: boolean) => invoke(on ? 'plugin:autostart|enable' : 'plugin:autostart|disable'),
};
const tray = {
  read: () => invoke<boolean>('get_tray_visible'),
  write: (visible: boolean) => invoke('set_tray_visible', { visible }),
};
const notifications = {
  read: () => invoke<boolean>('get_notifications_enabled'),
  write: (enabled: boolean) => invoke('set_notifications_enabled', { enabled }),
};

function DesktopNameRow() {
  const [stored, setStored] = useState<string | null>(null);
  const [draft, setDraft] = useState('');
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    invoke<string>('get_desktop_name').then(
      (n) => {
        setStored(n);
        setDraft(n);
      },
      (e) => setError(errorText(e)),
    );
  }, []);
  const save = () => {
    if (stored === null || draft === stored) return;
    if (draft.trim() === '') {
      setError(t('desktopNameRow.empty'));
      return;
    }
    invoke<string>('set_desktop_name', { name: draft }).then(
      (n) => {
        setStored(n);
        setDraft(n);
        setError(null);
      },
      (e) => setError(errorText(e)),
    );
  };
  return (
    <>
      <Row label={t('desktopNameRow.label')} description={t('desktopNameRow.description')}>
        <input
          className="set-input"
          aria-label={t('desktopNameRow.label')}
          data-testid="desktop-name"
          value={draft}
          disabled={stored === null}
          maxLength={64}
          onChange={(e) => setDraft(e.target.value)}
          onBlur={save}
          onKeyDown={(e) => {
            if (e.key === 'Enter') save();
            if (e.key === 'Escape' && stored !== null && draft !== stored) {
              e.stopPropagation();
              setDraft(stored);
              setError(null);
            }
          }}
        />
      </Row>
      {error && (
        <p className="set-error" data-testid="desktop-name-error">
          {error}
        </p>
      )}
    </>
  );
}

function ResetGroup() {
  const [confirmNode, confirm] = useConfirm();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async () => {
    if (busy || !(await confirm(t('admin.resetConfirm')))) return;
    setBusy(true);
    try {
      await fullReset();
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };
  return (
    <Group title={t('resetRow.title')}>
      <Row label={t('resetRow.label')} description={t('resetRow.description')}>
        <button
          type="button"
          className="danger-button"
          data-testid="factory-reset"
          disabled={busy}
          onClick={() => void run()}
        >
          {busy ? t('common.processing') : t('resetRow.button')}
        </button>
      </Row>
      {error && <p className="set-error">{error}</p>}
      {confirmNode}
    </Group>
  );
}

export function GeneralSection() {
  useTranslation();
  const [auto, setAuto] = useStoredSwitch(autostart);
  const [trayOn, setTray] = useStoredSwitch(tray);
  const [notify, setNotify] = useStoredSwitch(notifications);
  const [theme, setTheme] = useState<ThemeChoice>(currentThemeChoice());
  const lang = currentLanguage();
  return (
    <>
      <Group title={t('settings.sidebar.general')}>
        <Row label={t('autostartRow.label')} description={t('autostartRow.description')}>
          <Switch value={auto} onChange={setAuto} label={t('autostartRow.label')} testId="switch-autostart" />
        </Row>
        <Row label={t('menubarRow.label')} description={t('menubarRow.description')}>
          <Switch value={trayOn} onChange={setTray} label={t('menubarRow.label')} testId="switch-tray" />
        </Row>
        <Row label={t('notificationsRow.label')} description={t('notificationsRow.description')}>
          <Switch
            value={notify}
            onChange={setNotify}
            label={t('notificationsRow.label')}
            testId="switch-notifications"
          />
        </Row>
        <DesktopNameRow />
      </Group>
      <hr className="set-divider" />
      <Group title={t('settings.general.appearance')}>
        <Row label={t('languageRow.label')}>
          <select
            className="set-select"
            aria-label={t('languageRow.label')}
            data-testid="select-language"
            value={lang}
            onChange={(e) => isSupportedLanguage(e.target.value) && void changeLanguage(e.target.value)}
          >
            {SUPPORTED_LANGUAGES.map((l) => (
              <option key={l} value={l}>
                {LANGUAGE_NAMES[l]}
              </option>
            ))}
          </select>
        </Row>
        <Row label={t('themeRow.label')}>
          <select
            className="set-select"
            aria-label={t('themeRow.label')}
            data-testid="select-theme"
            value={theme}
            onChange={(e) => {
              const next = readThemeChoice(e.target.value);
              setTheme(next);
              setThemeChoice(next);
            }}
          >
            {(['system', 'light', 'dark'] as const).map((c) => (
              <option key={c} value={c}>
                {t(`themeRow.${c}`)}
              </option>
            ))}
          </select>
        </Row>
      </Group>
      <hr className="set-divider" />
      <Group title={t('settings.general.update')}>
        <UpdateRow />
      </Group>
      <hr className="set-divider" />
      <ResetGroup />
    </>
  );
}
