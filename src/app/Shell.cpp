/*
 * Wires the window's, tray's and resident lock's signals to the shell's slots and keeps a
 * mutex-guarded copy of the settings current for other threads. It saves through SettingsStore,
 * reporting each failure rather than throwing. It retries a password load that failed at start-up
 * with growing pauses. It runs the close paths (tray "Stoppen", close box, session end) through
 * the phase machine in enter(). It runs the account test on its own object, which outlives its
 * finished slot through deleteLater.
 */
#include "app/Shell.h"

#include "app/AccountTest.h"
#include "app/FolderPicker.h"
#include "app/MessageBoxReporter.h"
#include "app/Services.h"
#include "app/SettingsCell.h"
#include "app/UrlScheme.h"
#include "core/Error.h"
#include "core/Labels.h"
#include "core/Logging.h"

#include <QCoreApplication>
#include <QDir>
#include <algorithm>
#include <memory>
#include <utility>

namespace tolvane {

// Members initialise in their declaration order in Shell.h. That order matters: m_passwords exists
// before m_store takes a reference to it, and m_window exists before the reporter and the tray are
// given it. A null argument falls back to the keychain store, and the default process end leaves
// the event loop with the given code.
Shell::Shell(std::unique_ptr<PasswordStore> passwords)
    : m_passwords(passwords ? std::move(passwords) : std::make_unique<KeychainPasswordStore>()),
      m_store(std::make_unique<SettingsStore>(*m_passwords)), m_advanced(loadAdvanced()),
      m_window(std::make_unique<MainWindow>()),
      m_reporter(std::make_shared<MessageBoxReporter>(m_window.get())),
      m_residentLock(std::make_unique<ResidentLock>()), m_tray(new TrayIcon(*m_window)),
      m_shared(std::make_shared<SettingsCell>()),
      m_endProcess([](int code) { QCoreApplication::exit(code); }) {
    connect(m_window.get(), &MainWindow::trayIconWanted, m_tray, &TrayIcon::SetTrayIcon);
    connect(m_window.get(), &MainWindow::loginClicked, this, &Shell::cmdLogin_Click);
    connect(m_window.get(), &MainWindow::browseClicked, this, &Shell::cmdBrowse_Click);
    connect(m_window.get(), &MainWindow::closeRequested, this, &Shell::closeRequested);
    connect(m_window.get(), &MainWindow::edited, this, &Shell::settingsEdited);
    // Never reset in this run: from the first keystroke a save writes the box's password, and a
    // late store answer no longer fills the box.
    connect(m_window.get(), &MainWindow::passwordTyped, this, [this] { m_passwordTyped = true; });
    // Fills the shared cell with the window's starting values, so settingsSource() readers never
    // see an empty copy before the first edit.
    settingsEdited();
    connect(m_tray, &TrayIcon::exitChosen, this, &Shell::mnuFRMExit_Click);
    connect(m_residentLock.get(), &ResidentLock::showRequested, this, &Shell::showWindow);
}

Shell::~Shell() = default;

Settings Shell::currentSettings() const {
    Settings settings = m_window->settings();
    // The window does not hold the workstation address: it is kept here and added to every copy
    // handed out.
    settings.workstationAddress = m_workstationAddress;
    return settings;
}

SettingsSource Shell::settingsSource() const {
    return SettingsCell::sourceOf(m_shared);
}

void Shell::setWorkstationAddress(const QString &address) {
    m_workstationAddress = address;
    // Goes through settingsEdited so the shared cell and settingsChanged listeners see the new
    // address like any edit.
    settingsEdited();
}

void Shell::settingsEdited() {
    m_shared->put(currentSettings());
    emit settingsChanged();
}

// ---- saving and ending ----

void Shell::SaveSettings() {
    try {
        const SettingsStore::SaveResult result =
            m_store->save(currentSettings(), m_advanced.cardFolder, m_passwordTyped);
        // Each undeletable card file gets its own report, and the values were still written. A
        // file that cannot be written arrives as Error in the catch.
        for (const QString &failure : result.cardFileErrors)
            m_reporter->ReportError(labels::SaveSettings, failure);
        if (!result.passwordStoredSafely)
            m_reporter->showMessage(
                QStringLiteral("Het wachtwoord kon niet veilig worden opgeslagen: er is geen "
                               "wachtwoordkluis bereikbaar (%1). Het wachtwoord blijft alleen "
                               "bewaard zolang het programma draait.")
                    .arg(result.passwordError),
                MessageIcon::Warning);
    } catch (const Error &error) {
        m_reporter->ReportError(labels::SaveSettings, error);
    }
}

void Shell::watchPasswordStore() {
    // Only the first call starts the timer, so repeated calls neither stack timers nor repeat the
    // warning.
    if (m_passwordRetry)
        return;
    qCInfo(lcApp).noquote() << "the password could not be loaded from the credential store:"
                            << m_store->passwordStoreError();
    m_passwordRetry = new QTimer(this);
    m_passwordRetry->setSingleShot(true);
    m_passwordRetry->setInterval(kPasswordRetryFirstMs);
    connect(m_passwordRetry, &QTimer::timeout, this, &Shell::retryPasswordLoad);
    m_passwordRetry->start();
    // The warning waits until the event loop runs. It is dropped when the program is closing or
    // the password already arrived by then.
    QTimer::singleShot(0, this, [this] {
        if (isEnding() || m_store->passwordKnown())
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
    if (isEnding())
        return;
    const QString password = m_store->loadSerial();
    if (isEnding())
        return; // the store answered while the program was closing
    if (!m_store->passwordKnown()) {
        // The pause doubles up to the cap: 5000, 10000, 20000, 40000, 80000, 160000 ms, then
        // 300000 ms (320000 capped) for every later try.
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
        guarded(*m_reporter, labels::FormQueryUnload, [&] { m_services->stop(); });
    // Its request was abandoned with the others: the thread ends at once, before
    // the services it called go.
    if (m_accountTest) {
        m_accountTest.reset();
        m_window->setAccountTestRunning(false);
    }
}

void Shell::enter(Phase next) {
    if (next == m_phase)
        return;
    // Indexed by Phase, so the six names must stay in the enum's order.
    static const char *const names[] = {"loading", "starting up", "command",
                                        "running", "closing",     "ended"};
    qCDebug(lcApp).noquote() << "shell:" << names[static_cast<int>(m_phase)] << "->"
                             << names[static_cast<int>(next)];
    m_phase = next;
    if (next == Phase::Ended)
        m_passwords->abandonWaits(); // a wait for the store under way gives up
}

void Shell::mnuFRMExit_Click() {
    // A command process ends by itself; a "Stoppen" then would save and end underneath the running
    // command.
    if (m_phase == Phase::Command) {
        qCDebug(lcApp) << "\"Stoppen\" ignored: a command is running";
        return;
    }
    // Unlike the close box, this path does not send the services the cloud closing request.
    enter(Phase::Closing);
    stopServices();
    SaveSettings();
    enter(Phase::Ended);
    m_tray->remove();
    m_endProcess(0);
}

void Shell::Form_QueryUnload() {
    stopServices();
    SaveSettings();
    // Saving happens after the services stop, so nothing they do changes the settings after the
    // save. The closing request goes only to a cloud connection with services set.
    if (!m_window->cloudMode() || !m_services)
        return;
    guarded(*m_reporter, labels::FormQueryUnload, [&] { m_services->closing(currentSettings()); });
}

void Shell::Form_Unload() {
    if (m_tray->isShown())
        m_tray->remove();
    enter(Phase::Ended);
    m_endProcess(0);
}

void Shell::closeRequested() {
    // Once Closing or Ended, a second close or a session end runs nothing again, so the settings
    // are saved once.
    if (isEnding())
        return;
    if (m_phase == Phase::Command) {
        // A command process neither saves nor says goodbye to the service.
        qCDebug(lcApp) << "close ignored: a command is running";
        m_window->hide();
        return;
    }
    enter(Phase::Closing);
    Form_QueryUnload();
    Form_Unload();
}

void Shell::sessionEnding() {
    if (isEnding())
        return;
    // What goes wrong now is logged: a box would wait for a click that never
    // comes, and the session would kill the program before it had saved.
    m_reporter->silence();
    // In Loading the window holds half-loaded values: they are not saved, and no closing request
    // is sent.
    if (m_phase == Phase::Loading) {
        qCInfo(lcApp) << "the session ends during start-up: nothing to save";
        enter(Phase::Closing);
        stopServices();
        m_tray->remove();
        enter(Phase::Ended);
        m_endProcess(0);
        return;
    }
    qCInfo(lcApp) << "the session ends: closing";
    // In the Command phase this only hides the window; the command process ends by itself.
    closeRequested();
}

void Shell::commitData() {
    // Saves without changing the phase, since the log-off may still be cancelled.
    if (isEnding() || m_phase == Phase::Loading)
        return;
    qCInfo(lcApp) << "the session manager asks to save";
    SaveSettings();
}

void Shell::showWindow() {
    if (isEnding())
        return;
    // Covers Loading, StartingUp and Command; startUpDone shows the window later.
    if (m_phase != Phase::Running) {
        // Start-up would put the window away again: it is shown once start-up is done.
        m_showAfterStartUp = true;
        return;
    }
    m_tray->mnuShow_Click();
}

void Shell::startUpDone() {
    enter(Phase::Running);
    // The flag is cleared before showing, so a request during start-up shows the window once.
    if (std::exchange(m_showAfterStartUp, false))
        showWindow();
}

// ---- account test and folder picker ----

// The request runs on a thread of its own and the window keeps answering (the
// button waits meanwhile): a slow or hanging service does not freeze the window
// or the tray menu. Closing the program abandons the request.
void Shell::cmdLogin_Click() {
    // A click while a test runs is ignored, as is a click in remote-desktop mode or without
    // services.
    if (!m_window->cloudMode() || !m_services || m_accountTest)
        return;
    m_accountTest = std::make_unique<AccountTest>(*m_services, currentSettings());
    connect(m_accountTest.get(), &AccountTest::finished, this, &Shell::accountTestAnswered);
    m_window->setAccountTestRunning(true);
    m_accountTest->start();
}

void Shell::accountTestAnswered() {
    // Deleted once this slot, which its signal runs, is over.
    AccountTest *test = m_accountTest.release();
    test->deleteLater();
    m_window->setAccountTestRunning(false);
    if (isEnding()) {
        emit accountTestFinished();
        return; // closed meanwhile: the answer no longer matters
    }
    // answered is what guarded returns around the failure the test recorded; only then is a reply
    // read.
    const bool answered =
        guarded(*m_reporter, labels::CmdLoginClick, [&] { test->rethrowFailure(); });
    // The URL scheme is registered whether or not the test succeeded.
    guarded(*m_reporter, labels::CmdLoginClick,
            [&] { registerUrlScheme(programPathWithoutExtension(), QStringLiteral("Tolvane")); });
    if (answered) {
        // Only the exact reply "OK" counts as a login and saves the settings. Any other text is
        // shown to the user as the service's warning.
        if (test->reply() == QStringLiteral("OK")) {
            m_reporter->showMessage(QStringLiteral("Inloggen geslaagd"), MessageIcon::Information);
            SaveSettings();
        } else {
            m_reporter->showMessage(test->reply(), MessageIcon::Warning);
        }
    }
    emit accountTestFinished();
}

void Shell::cmdBrowse_Click(int index) {
    QString start = m_window->linkedFolder(index);
    // Without a linked folder at this index the picker opens in the current directory. An empty
    // result (cancelled) leaves the folder unchanged.
    if (start.isEmpty())
        start = QDir::toNativeSeparators(QDir::currentPath());
    const QString chosen =
        BrowseForFolder(*m_reporter, m_window.get(), QStringLiteral("Pad selecteren..."), start);
    if (!chosen.isEmpty())
        m_window->setLinkedFolder(index, chosen);
}

} // namespace tolvane
