import { useState } from 'react';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { StatusBlock } from '../../components/StatusBlock';
import { BackButton, TopBar, TopBarButton } from '../../components/TopBar';
import { useI18n } from '../../i18n/I18nProvider';
import { SettingsList } from './SettingsList';
import { useSettingsWorkingCopy } from './useSettingsWorkingCopy';

export interface SettingsScreenProps {
  onBack: () => void;
}

/**
 * The nine settings as a working copy. Language and look change at once; everything is saved in
 * one request with only the changed fields when the user leaves.
 */
export function SettingsScreen({ onBack }: SettingsScreenProps) {
  const { t } = useI18n();
  const settings = useSettingsWorkingCopy({ onBack });
  const { isLoading, isSaving, loadError, saveError } = settings;
  const [isResetDialogOpen, setIsResetDialogOpen] = useState(false);

  const confirmReset = () => {
    if (isSaving) {
      return;
    }
    settings.restoreDefaults();
    setIsResetDialogOpen(false);
  };

  let body;
  if (isLoading) {
    body = (
      <StatusBlock label={t('settings.loading.aria')} iconClassName="fa-solid fa-spinner settings-loading-icon" text={t('settings.loading.text')} />
    );
  } else if (loadError !== null) {
    body = (
      <StatusBlock iconClassName="fa-solid fa-triangle-exclamation" title={t('settings.loadError.title')} text={loadError}>
        <button type="button" className="app-status-block-button" onClick={() => void settings.load()}>
          {t('settings.loadError.retry')}
        </button>
      </StatusBlock>
    );
  } else {
    body = (
      <>
        {saveError !== null && (
          <p className="settings-save-error" role="alert">
            <i className="fa-solid fa-triangle-exclamation" aria-hidden="true" />
            <span>{saveError}</span>
          </p>
        )}
        <SettingsList working={settings.working} onChange={settings.applyChange} />
      </>
    );
  }

  return (
    <div className="settings-screen">
      <section className="app-topbar-shell settings-shell" aria-label={t('settings.page.aria')}>
        <TopBar
          className="settings-topbar"
          left={
            <BackButton
              label={t('settings.back.aria')}
              iconClassName={isSaving ? 'fa-solid fa-spinner fa-spin' : 'fa-solid fa-caret-left'}
              disabled={isLoading || isSaving}
              onClick={() => void settings.leave()}
            />
          }
          title={t('settings.title')}
          right={
            <TopBarButton
              label={t('settings.reset.aria')}
              iconClassName="fa-solid fa-rotate-left"
              disabled={isLoading || isSaving || loadError !== null}
              onClick={() => setIsResetDialogOpen(true)}
            />
          }
        />
        <div className="app-screen-body settings-body">{body}</div>
      </section>
      <ConfirmDialog
        open={isResetDialogOpen}
        title={t('settings.reset.dialog.title')}
        description={
          <>
            {t('settings.reset.dialog.desc1')}
            <br />
            {t('settings.reset.dialog.desc2')}
          </>
        }
        cancelText={t('settings.reset.dialog.cancel')}
        confirmText={t('settings.reset.dialog.confirm')}
        onConfirm={confirmReset}
        onCancel={() => setIsResetDialogOpen(false)}
      />
    </div>
  );
}
