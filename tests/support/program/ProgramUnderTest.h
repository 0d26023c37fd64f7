#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace tolvane {

// The whole program, build/tolvane, run the way a user's desktop runs it, for
// end-to-end tests under run-test (its own HOME and XDG folders; DISPLAY for a
// headless X server, KEYRING for a gnome-keyring).
//
//     ProgramUnderTest program;
//     program.setSetting("Settings", "Type", "1");
//     program.setAdvanced("CloudUrl", sim.baseUrl());
//     QVERIFY(program.start({"tolvane://pin/1047/35.50"}));
//     QVERIFY(program.waitForExit());
//     QCOMPARE(program.messages(), QStringList{...});
//
// Every message box the program shows is logged on standard error as one line
// ("tolvane: warning: ..."); the fixture collects those lines and closes each box
// with its OK button, as a user would (turn that off with setAutoDismiss(false)).
class ProgramUnderTest : public QObject {
    Q_OBJECT
public:
    ProgramUnderTest();
    ~ProgramUnderTest() override; // stops the program when it still runs

    // ---- before start ----

    // A value of the INI file: [Settings] and [Pin] hold the nine values, the
    // password included when a test wants a clear one in the file.
    void setSetting(const QString &section, const QString &key, const QString &value);
    // A value of [Advanced]. CardFolder defaults to cardFolder(), CloudUrl to a
    // local port where nothing listens, EtosListenPort and PinDevicePort to free
    // ports.
    void setAdvanced(const QString &key, const QString &value);
    // The card folder the program is pointed at: $HOME/Kelvaro unless changed.
    QString cardFolder() const;
    // Writes the INI file now (start() writes it too when values were set).
    bool writeSettings();
    // Puts the password into the credential store (needs KEYRING).
    static bool storePassword(const QString &password, QString *error = nullptr);
    static bool readPassword(QString *password);
    // Writes nothing at start: the program starts on a clean machine.
    void clearSettings();

    static QString settingsFile(); // $XDG_CONFIG_HOME/Tolvane/Tolvane.ini
    static QString logFile();      // $XDG_STATE_HOME/Tolvane/tolvane.log
    static QByteArray logText();
    static QByteArray settingsText();
    static QString programPath(); // $TOLVANE_BINARY_DIR/tolvane
    // A loopback port that nothing listens on at the moment of the call.
    static quint16 freePort();

    // ---- running ----

    // Starts the program with the arguments; false when it does not start.
    bool start(const QStringList &arguments = {});
    bool isRunning() const;
    qint64 pid() const;
    // Waits for the program to end; false on time-out.
    bool waitForExit(int timeoutMs = 60000);
    int exitCode() const;
    QProcess::ExitStatus exitStatus() const;
    // Waits for a standard-error line that contains the text; false on time-out.
    bool waitForLine(const QString &text, int timeoutMs = 60000);
    // Ends the program: SIGTERM, then SIGKILL after a grace time.
    void stop();
    // Ends the program at once, as a crash would (SIGKILL).
    void kill();

    // Every line the program wrote to standard error, and those that logged a
    // message box ("tolvane: warning: ..."), without the prefix: "warning: text".
    QStringList stderrLines() const { return m_lines; }
    QStringList messages() const;
    QByteArray standardOutput() const { return m_stdout; }

    void setAutoDismiss(bool on) { m_autoDismiss = on; }
    int dismissedBoxes() const { return m_dismissed; }

    // ---- the program's windows on the test display ----

    // The visible windows of the program titled "Tolvane" that are not dialogs:
    // the main window when it is shown.
    bool mainWindowVisible() const;
    QString mainWindowId() const; // also when hidden
    // The main window is minimized to the taskbar: in the window manager's list
    // of client windows (what a taskbar shows) and iconified.
    bool mainWindowIconic() const;
    // The message boxes of the program on the screen now.
    int openBoxes() const;
    // The program's icon in the tray; empty when it shows none.
    QString trayWindowId() const;
    bool clickTray(int button, int times = 1) const;
    // Asks the window manager to close the main window (Alt+F4), as the close
    // box does.
    bool closeMainWindow() const;
    // Chooses an item of the tray menu by its mnemonic ("s" for "&Stoppen").
    bool chooseFromTrayMenu(const QString &key) const;
    // Waits, with the event loop running, until the condition holds.
    bool waitFor(const std::function<bool()> &condition, int timeoutMs = 60000);

private:
    void readStderr();
    void dismissBoxes();
    QStringList visibleWindows(const QString &titlePattern) const;
    static bool isDialog(const QString &windowId);

    QMap<QString, QMap<QString, QString>> m_ini;
    bool m_writeIni = false;
    QProcess m_process;
    QByteArray m_partial;
    QByteArray m_stdout;
    QStringList m_lines;
    QTimer m_dismissTimer;
    bool m_autoDismiss = true;
    int m_dismissed = 0;
};

} // namespace tolvane
