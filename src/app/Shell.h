#pragma once

#include "app/MainWindow.h"
#include "app/MessageBoxReporter.h"
#include "app/PasswordStore.h"
#include "app/ResidentLock.h"
#include "app/SettingsStore.h"
#include "app/TrayIcon.h"
#include "core/Reporter.h"
#include "core/Settings.h"

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

namespace tolvane {

class AccountTest;
class Services;
class SettingsCell;

// The application shell around the window: the settings store, the message boxes,
// the tray, and what the window's buttons, menu and close box do. The subsystems
// reach it only through the settings it hands out, its reporter and the tray's
// service state; it reaches them through Services.
//
// Thread rule: the shell lives on the user-interface thread and is called there
// only. What it hands to other threads says how it is safe there: the settings
// (SettingsCell, a mutex) and the reporter (MessageBoxReporter).
class Shell : public QObject {
    Q_OBJECT
public:
    // passwords: the credential store; null means the OS store via QtKeychain.
    explicit Shell(std::unique_ptr<PasswordStore> passwords = nullptr);
    ~Shell() override;

    void setServices(Services *services) { m_services = services; }
    Services *services() const { return m_services; }

    MainWindow &window() { return *m_window; }
    TrayIcon &tray() { return *m_tray; }
    Reporter &reporter() { return *m_reporter; }
    // The same reporter, held by work that may outlive the shell at the program's
    // end (see OwnedThread). Safe from any thread (MessageBoxReporter).
    std::shared_ptr<Reporter> sharedReporter() const { return m_reporter; }
    SettingsStore &store() { return *m_store; }
    ResidentLock &residentLock() { return *m_residentLock; }
    const Advanced &advanced() const { return m_advanced; }

    // The settings as the window holds them now, with the workstation address.
    Settings currentSettings() const;
    // The same for any thread: a copy kept up to date with every edit
    // (SettingsCell), alive as long as the source.
    SettingsSource settingsSource() const;
    void setWorkstationAddress(const QString &address);

    void SaveSettings();
    void cmdLogin_Click();
    void cmdBrowse_Click(int index);
    void mnuFRMExit_Click();
    void Form_QueryUnload();
    void Form_Unload();

    // While a command start runs its command, the program does not end through
    // its menu or its window: the command waits for its terminal or catalogue
    // with events running, and ends the process itself when it is done.
    void commandStarted() { enter(Phase::Command); }
    void commandDone() { enter(Phase::StartingUp); }
    // The session ends (log-off, shutdown, SIGTERM) or the application is asked to
    // quit: the same as closing the window, the settings saved and the closing
    // request sent. Nothing happens once the program is ending already.
    void sessionEnding();
    // The session manager asks for unsaved work before a log-off that may still
    // be cancelled: the settings are saved.
    void commitData();
    // The window opened at another start's request.
    void showWindow();

    // Start-up could not load the password (the credential store did not answer
    // or is locked): the user is warned once the window's events run, and the
    // store is asked again, with growing pauses, until it answers. The password
    // it then holds fills the box, unless the user has typed one meanwhile.
    void watchPasswordStore();
    static constexpr int kPasswordRetryFirstMs = 5000;
    static constexpr int kPasswordRetryMaxMs = 5 * 60 * 1000;

    // What start-up does once this process has become the user's resident, before
    // anything is shown (main: watch for the session's end).
    void setResidentHook(std::function<void()> hook) { m_residentHook = std::move(hook); }
    void becameResident() {
        if (m_residentHook)
            m_residentHook();
    }
    // Start-up has put the stored settings into the window: from now on the
    // session's end saves them (before, it would save half-loaded values).
    void settingsLoaded() { enter(Phase::StartingUp); }
    // Start-up is done: a window asked for during it is shown now.
    void startUpDone();
    // The close path runs or ran: start-up stops where it is.
    bool isEnding() const { return m_phase == Phase::Closing || m_phase == Phase::Ended; }

    // How the process ends ("&Stoppen", closing the window). Tests replace it.
    void setProcessEnd(std::function<void(int)> end) { m_endProcess = std::move(end); }

signals:
    void settingsChanged(); // by the user or by loading
    // The account test's answer has been dealt with (shown, saved), or dropped
    // because the program is ending.
    void accountTestFinished();

private:
    // Where the program is in its life. Every change goes through enter(); the
    // courses are
    //   Loading -> StartingUp -> Running                    (a resident, a first start)
    //   Loading -> StartingUp -> Command -> StartingUp      (a command start; then main ends)
    //   any of those -> Closing -> Ended                    (close box, session end, "Stoppen")
    // and a command's Command phase is never left for Closing: its process ends
    // by itself once the command is done.
    enum class Phase {
        Loading,    // start-up, before the stored settings are in the window
        StartingUp, // the settings are in; start-up goes on (a window asked for waits)
        Command,    // a command start runs its command
        Running,    // start-up is done
        Closing,    // the close path runs
        Ended,      // the process ends
    };
    void enter(Phase next);
    void accountTestAnswered();
    void closeRequested();
    void settingsEdited();
    // Stops the subsystems' work before the program ends.
    void stopServices();
    void retryPasswordLoad();

    std::unique_ptr<PasswordStore> m_passwords;
    std::unique_ptr<SettingsStore> m_store;
    Advanced m_advanced;
    std::unique_ptr<MainWindow> m_window;
    std::shared_ptr<MessageBoxReporter> m_reporter;
    std::unique_ptr<ResidentLock> m_residentLock;
    TrayIcon *m_tray;
    Services *m_services = nullptr;
    QString m_workstationAddress;
    std::shared_ptr<SettingsCell> m_shared; // what settingsSource() hands out
    Phase m_phase = Phase::Loading;
    bool m_passwordTyped = false;               // the user typed a password in this run
    bool m_showAfterStartUp = false;            // a window was asked for during start-up
    std::unique_ptr<AccountTest> m_accountTest; // the one under way
    QTimer *m_passwordRetry = nullptr;
    std::function<void(int)> m_endProcess;
    std::function<void()> m_residentHook;
};

} // namespace tolvane
