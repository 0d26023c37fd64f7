#include "app/Shell.h"

#include "app/FolderPicker.h"
#include "app/MessageBoxReporter.h"
#include "app/Services.h"
#include "app/UrlScheme.h"
#include "core/Error.h"
#include "core/Logging.h"

#include <QCoreApplication>
#include <QDir>

namespace tolvane {

namespace {

// Procedures of the window that report failures of their own.
const QString SaveSettingsLabel = QStringLiteral("Form frmMain_Form SaveSettings");
const QString QueryUnloadLabel = QStringLiteral("Form frmMain_Form Form_QueryUnload");
const QString LoginLabel = QStringLiteral("Form frmMain_Form cmdLogin_Click");

} // namespace

Shell::Shell(std::unique_ptr<PasswordStore> passwords)
    : m_passwords(passwords ? std::move(passwords) : std::make_unique<KeychainPasswordStore>()),
      m_store(std::make_unique<SettingsStore>(*m_passwords)), m_advanced(loadAdvanced()),
      m_window(std::make_unique<MainWindow>()),
      m_reporter(std::make_unique<MessageBoxReporter>(m_window.get())),
      m_tray(new TrayIcon(*m_window)),
      m_endProcess([](int code) { QCoreApplication::exit(code); }) {
    connect(m_window.get(), &MainWindow::trayIconWanted, m_tray, &TrayIcon::SetTrayIcon);
    connect(m_window.get(), &MainWindow::loginClicked, this, &Shell::cmdLogin_Click);
    connect(m_window.get(), &MainWindow::browseClicked, this, &Shell::cmdBrowse_Click);
    connect(m_window.get(), &MainWindow::closeRequested, this, &Shell::closeRequested);
    connect(m_window.get(), &MainWindow::edited, this, &Shell::settingsEdited);
    settingsEdited();
    connect(m_tray, &TrayIcon::exitChosen, this, &Shell::mnuFRMExit_Click);
}

Shell::~Shell() = default;

Settings Shell::currentSettings() const {
    Settings settings = m_window->settings();
    settings.workstationAddress = m_workstationAddress;
    return settings;
}

SettingsSource Shell::settingsSource() const {
    return [this] {
        QMutexLocker lock(&m_sharedLock);
        return m_shared;
    };
}

void Shell::setWorkstationAddress(const QString &address) {
    m_workstationAddress = address;
    settingsEdited();
}

void Shell::settingsEdited() {
    const Settings settings = currentSettings();
    {
        QMutexLocker lock(&m_sharedLock);
        m_shared = settings;
    }
    emit settingsChanged();
}

// ---- saving and ending ----

void Shell::SaveSettings() {
    try {
        const SettingsStore::SaveResult result =
            m_store->save(currentSettings(), m_advanced.cardFolder);
        if (!result.passwordStoredSafely)
            m_reporter->showMessage(
                QStringLiteral("Het wachtwoord kon niet veilig worden opgeslagen: er is geen "
                               "wachtwoordkluis bereikbaar (%1). Het wachtwoord blijft alleen "
                               "bewaard zolang het programma draait.")
                    .arg(result.passwordError),
                MessageIcon::Warning);
    } catch (const Error &error) {
        m_reporter->ReportError(SaveSettingsLabel, error);
    }
}

void Shell::stopServices() {
    m_reporter->close();
    if (m_services)
        guarded(*m_reporter, QueryUnloadLabel, [&] { m_services->stop(); });
}

void Shell::mnuFRMExit_Click() {
    if (m_commandRunning) {
        qCDebug(lcApp) << "\"Stoppen\" ignored: a command is running";
        return;
    }
    stopServices();
    SaveSettings();
    m_ended = true;
    m_tray->remove();
    m_endProcess(0);
}

void Shell::Form_QueryUnload() {
    stopServices();
    SaveSettings();
    if (!m_window->cloudMode() || !m_services)
        return;
    guarded(*m_reporter, QueryUnloadLabel, [&] { m_services->closing(currentSettings()); });
}

void Shell::Form_Unload() {
    if (m_tray->isShown())
        m_tray->remove();
    m_ended = true;
    m_endProcess(0);
}

void Shell::closeRequested() {
    if (m_ended)
        return;
    if (m_commandRunning) {
        // A command process neither saves nor says goodbye to the service.
        qCDebug(lcApp) << "close ignored: a command is running";
        m_window->hide();
        return;
    }
    Form_QueryUnload();
    Form_Unload();
}

// ---- account test and folder picker ----

void Shell::cmdLogin_Click() {
    if (!m_window->cloudMode() || !m_services)
        return;
    QString reply;
    const bool answered = guarded(*m_reporter, LoginLabel,
                                  [&] { reply = m_services->accountTest(currentSettings()); });
    guarded(*m_reporter, LoginLabel,
            [&] { registerUrlScheme(programPathWithoutExtension(), QStringLiteral("Tolvane")); });
    if (!answered)
        return;
    if (reply == QStringLiteral("OK")) {
        m_reporter->showMessage(QStringLiteral("Inloggen geslaagd"), MessageIcon::Information);
        SaveSettings();
    } else {
        m_reporter->showMessage(reply, MessageIcon::Warning);
    }
}

void Shell::cmdBrowse_Click(int index) {
    QString start = m_window->linkedFolder(index);
    if (start.isEmpty())
        start = QDir::toNativeSeparators(QDir::currentPath());
    const QString chosen =
        BrowseForFolder(*m_reporter, m_window.get(), QStringLiteral("Pad selecteren..."), start);
    if (!chosen.isEmpty())
        m_window->setLinkedFolder(index, chosen);
}

} // namespace tolvane
