#pragma once

#include "app/MainWindow.h"
#include "app/MessageBoxReporter.h"
#include "app/PasswordStore.h"
#include "app/SettingsStore.h"
#include "app/TrayIcon.h"
#include "core/Reporter.h"
#include "core/Settings.h"

#include <QMutex>
#include <QObject>
#include <functional>
#include <memory>

namespace tolvane {

class Services;

// The application shell around the window: the settings store, the message boxes,
// the tray, and what the window's buttons, menu and close box do. The subsystems
// reach it only through the settings it hands out and its reporter; it reaches
// them through Services.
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
    SettingsStore &store() { return *m_store; }
    const Advanced &advanced() const { return m_advanced; }

    // The settings as the window holds them now, with the workstation address.
    Settings currentSettings() const;
    // The same for any thread: a copy kept up to date with every edit.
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
    void setCommandRunning(bool running) { m_commandRunning = running; }

    // How the process ends ("&Stoppen", closing the window). Tests replace it.
    void setProcessEnd(std::function<void(int)> end) { m_endProcess = std::move(end); }

signals:
    void settingsChanged(); // by the user or by loading

private:
    void closeRequested();
    void settingsEdited();
    // Stops the subsystems' work before the program ends.
    void stopServices();

    std::unique_ptr<PasswordStore> m_passwords;
    std::unique_ptr<SettingsStore> m_store;
    Advanced m_advanced;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<MessageBoxReporter> m_reporter;
    TrayIcon *m_tray;
    Services *m_services = nullptr;
    QString m_workstationAddress;
    mutable QMutex m_sharedLock;
    Settings m_shared; // what settingsSource() hands out
    bool m_ended = false;
    bool m_commandRunning = false;
    std::function<void(int)> m_endProcess;
};

} // namespace tolvane
