import { useSyncExternalStore } from 'react';
import { t } from '../i18n';
import { updateStore, type UpdateState } from './updateStore';
import { Row } from './rows';
import { useAppVersion } from './appVersion';

export function useUpdateState(): UpdateState {
  return useSyncExternalStore(updateStore.subscribe, updateStore.getSnapshot, updateStore.getSnapshot);
}

export function UpdateRow() {
  const s = useUpdateState();
  const version = useAppVersion();
  switch (s.kind) {
    case 'available':
      return (
        <Row label={t('updateRow.available', { version: s.version })} testId="update-row">
          <button type="button" className="primary-button" onClick={() => void updateStore.download()}>
            {t('updateRow.update')}
          </button>
        </Row>
      );
    case 'downloading':
      return (
        <Row label={t('updateRow.downloading')} testId="update-row">
          <span className="selectable">{`${Math.floor(s.percent)}%`}</span>
        </Row>
      );
    case 'ready':
      return (
        <Row label={t('updateRow.ready')} testId="update-row">
          <button type="button" className="primary-button" onClick={() => void updateStore.restart()}>
            {t('updateRow.restart')}
          </button>
        </Row>
      );
    case 'error':
      return (
        <Row label={t('updateRow.label')} testId="update-row">
          <span className="set-error">{t('updateRow.failed')}</span>
        </Row>
      );
    case 'checkFailed':
      return (
        <Row label={t('updateRow.label')} testId="update-row">
          <span className="set-error" title={s.message} data-testid="update-check-failed">
            {t('updateRow.checkFailed')}
          </span>
          <button
            type="button"
            className="secondary-button"
            data-testid="update-retry"
            onClick={() => void updateStore.retryCheck()}
          >
            {t('updateRow.retry')}
          </button>
        </Row>
      );
    case 'checking':
      return <Row label={t('updateRow.checking')} testId="update-row" />;
    default:
      return (
        <Row
          label={version ? t('updateRow.upToDate', { version }) : t('updateRow.upToDateNoVersion')}
          testId="update-row"
        />
      );
  }
}
