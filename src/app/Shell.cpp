#include "app/Shell.h"

#include "app/FolderPicker.h"
#include "app/MessageBoxReporter.h"
#include "app/Services.h"
#include "app/UrlScheme.h"
#include "core/Error.h"
#include "core/Logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QThread>
#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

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
      m_residentLock(std::make_unique<ResidentLock>()), m_tray(new TrayIcon(*m_window)),
      m_endProcess([](int code) { QCoreApplication::exit(code); }) {
    connect(m_window.get(), &MainWindow::trayIconWanted, m_tray, &TrayIcon::SetTrayIcon);
    connect(m_window.get(), &MainWindow::loginClicked, this, &Shell::cmdLogin_Click);
    connect(m_window.get(), &MainWindow::browseClicked, this, &Shell::cmdBrowse_Click);
    connect(m_window.get(), &MainWindow::closeRequested, this, &Shell::closeRequested);
    connect(m_window.get(), &MainWindow::edited, this, &Shell::settingsEdited);
    connect(m_window.get(), &MainWindow::passwordTyped, this, [this] { m_passwordTyped = true; });
    settingsEdited();
    connect(m_tray, &TrayIcon::exitChosen, this, &Shell::mnuFRMExit_Click);
    connect(m_residentLock.get(), &ResidentLock::showRequested, this, &Shell::showWindow);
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
            m_store->save(currentSettings(), m_advanced.cardFolder, m_passwordTyped);
        for (const QString &failure : result.cardFileErrors)
            m_reporter->ReportError(SaveSettingsLabel, failure);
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

void Shell::watchPasswordStore() {
    if (m_passwordRetry)
        return;
    qCInfo(lcApp).noquote() << "the password could not be loaded from the credential store:"
                            << m_store->passwordStoreError();
    m_passwordRetry = new QTimer(this);
    m_passwordRetry->setSingleShot(true);
    m_passwordRetry->setInterval(kPasswordRetryFirstMs);
    connect(m_passwordRetry, &QTimer::timeout, this, &Shell::retryPasswordLoad);
    m_passwordRetry->start();
    QTimer::singleShot(0, this, [this] {
        if (m_ended || m_closing || m_store->passwordKnown())
            return;
        m_reporter->showMessage(
            QStringLiteral("Het wachtwoord kon niet uit de wachtwoordkluis worden gelezen: de "
                           "kluis is niet bereikbaar of vergrendeld. Tolvane blijft het "
                           "proberen en vult het wachtwoord in zodra de kluis antwoordt; het "
                           "bewaarde wachtwoord blijft behouden."),
            MessageIcon::Warning);
    });
}

void Shell::retryPasswordLoad() {
    if (m_ended || m_closing)
        return;
    const QString password = m_store->loadSerial();
    if (m_ended || m_closing)
        return;
    if (!m_store->passwordKnown()) {
        m_passwordRetry->setInterval(
            std::min(m_passwordRetry->interval() * 2, kPasswordRetryMaxMs));
        m_passwordRetry->start();
        return;
    }
    qCInfo(lcApp) << "the credential store answered: password loaded";
    if (!m_passwordTyped)
        m_window->setPassword(password);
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
    if (m_ended || m_closing)
        return;
    if (m_commandRunning) {
        // A command process neither saves nor says goodbye to the service.
        qCDebug(lcApp) << "close ignored: a command is running";
        m_window->hide();
        return;
    }
    m_closing = true;
    Form_QueryUnload();
    Form_Unload();
}

void Shell::sessionEnding() {
    if (m_ended || m_closing)
        return;
    // What goes wrong now is logged: a box would wait for a click that never
    // comes, and the session would kill the program before it had saved.
    m_reporter->silence();
    if (!m_settingsLoaded) {
        qCInfo(lcApp) << "the session ends during start-up: nothing to save";
        m_closing = true;
        stopServices();
        m_tray->remove();
        m_ended = true;
        m_endProcess(0);
        return;
    }
    qCInfo(lcApp) << "the session ends: closing";
    closeRequested();
}

void Shell::commitData() {
    if (m_ended || m_closing || !m_settingsLoaded)
        return;
    qCInfo(lcApp) << "the session manager asks to save";
    SaveSettings();
}

void Shell::showWindow() {
    if (m_ended || m_closing)
        return;
    if (m_startingUp) {
        // Start-up would put the window away again: it is shown once start-up is done.
        m_showAfterStartUp = true;
        return;
    }
    m_tray->mnuShow_Click();
}

void Shell::startUpDone() {
    m_startingUp = false;
    if (std::exchange(m_showAfterStartUp, false))
        showWindow();
}

// ---- account test and folder picker ----

// The request runs on a thread of its own and the window keeps answering (the
// button waits meanwhile): a slow or hanging service does not freeze the window
// or the tray menu. Closing the program abandons the request.
void Shell::cmdLogin_Click() {
    if (!m_window->cloudMode() || !m_services)
        return;
    QString reply;
    std::exception_ptr failure;
    {
        Services *services = m_services;
        const Settings settings = currentSettings();
        std::unique_ptr<QThread> request(QThread::create([&] {
            try {
                reply = services->accountTest(settings);
            } catch (...) {
                failure = std::current_exception();
            }
        }));
        request->setObjectName(QStringLiteral("tolvane-account-test"));
        QEventLoop answered;
        connect(request.get(), &QThread::finished, &answered, &QEventLoop::quit);
        m_window->setAccountTestRunning(true);
        request->start();
        answered.exec();
        request->wait();
        m_window->setAccountTestRunning(false);
    }
    if (isEnding())
        return; // closed meanwhile: the answer no longer matters
    const bool answered = guarded(*m_reporter, LoginLabel, [&] {
        if (failure)
            std::rethrow_exception(failure);
    });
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
