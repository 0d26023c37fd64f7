/*
 * Runs the built program as a separate process for end-to-end tests. Settings are gathered in
 * memory and written to the INI file at start(). readStderr() splits the child's standard error
 * into lines. From start() until the program ends, a 150 ms timer presses Return on any message
 * box. Window queries run the xdotool and xprop tools on the display and tell the main window,
 * message boxes and tray icon apart by window type and width. Output signals and the timer are
 * delivered only while events are processed, which waitFor() does.
 */
#include "ProgramUnderTest.h"

#include "app/PasswordStore.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QThread>

namespace tolvane {

namespace {

// Returns what the tool printed, even when it is killed after 10 s; a tool that cannot start
// yields empty output.
QByteArray runTool(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
    return process.readAllStandardOutput();
}

// Picks the WIDTH= line out of xdotool's shell output ("WIDTH=24" gives 24); returns 0 when that
// line is missing.
int windowWidth(const QString &windowId) {
    const QByteArray shell =
        runTool(QStringLiteral("xdotool"),
                {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), windowId});
    for (const QByteArray &line : shell.split('\n'))
        if (line.startsWith("WIDTH="))
            return line.mid(6).toInt();
    return 0;
}

// The icon embedded in the tray is a window of its own, small, and may carry the
// program's name as its title too.
bool isTrayIcon(const QString &windowId) {
    // A width of 0, meaning no answer from xdotool, also counts as a tray icon.
    return windowWidth(windowId) <= 32;
}

} // namespace

ProgramUnderTest::ProgramUnderTest() {
    m_process.setProgram(programPath());
    // Queued signals: these run only while the test's thread processes events, as waitFor() does.
    connect(&m_process, &QProcess::readyReadStandardError, this, [this] { readStderr(); });
    connect(&m_process, &QProcess::readyReadStandardOutput, this,
            [this] { m_stdout += m_process.readAllStandardOutput(); });
    m_dismissTimer.setInterval(150);
    connect(&m_dismissTimer, &QTimer::timeout, this, [this] { dismissBoxes(); });
}

ProgramUnderTest::~ProgramUnderTest() {
    stop();
}

QString ProgramUnderTest::programPath() {
    return qEnvironmentVariable("TOLVANE_BINARY_DIR") + QStringLiteral("/tolvane");
}

QString ProgramUnderTest::settingsFile() {
    return qEnvironmentVariable("XDG_CONFIG_HOME", QDir::homePath() + "/.config") +
           QStringLiteral("/Tolvane/Tolvane.ini");
}

QString ProgramUnderTest::logFile() {
    return qEnvironmentVariable("XDG_STATE_HOME", QDir::homePath() + "/.local/state") +
           QStringLiteral("/Tolvane/tolvane.log");
}

QByteArray ProgramUnderTest::logText() {
    QFile file(logFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray ProgramUnderTest::settingsText() {
    QFile file(settingsFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void ProgramUnderTest::setSetting(const QString &section, const QString &key,
                                  const QString &value) {
    // A later call for the same key overwrites it; the flag makes start() write the file.
    m_ini[section][key] = value;
    m_writeIni = true;
}

void ProgramUnderTest::setAdvanced(const QString &key, const QString &value) {
    setSetting(QStringLiteral("Advanced"), key, value);
}

QString ProgramUnderTest::cardFolder() const {
    const QString set = m_ini.value(QStringLiteral("Advanced")).value(QStringLiteral("CardFolder"));
    // The value set with setAdvanced("CardFolder", ...) wins; otherwise a folder under the home
    // folder is used.
    return set.isEmpty() ? QDir::homePath() + QStringLiteral("/Kelvaro") : set;
}

void ProgramUnderTest::clearSettings() {
    // Clears the in-memory values and the flag and deletes the file, so start() writes nothing and
    // the program finds no settings.
    m_ini.clear();
    m_writeIni = false;
    QFile::remove(settingsFile());
}

quint16 ProgramUnderTest::freePort() {
    QTcpServer server;
    // The server closes when it goes out of scope, so the port is free only at that moment; 0 when
    // listening fails.
    return server.listen(QHostAddress::LocalHost) ? server.serverPort() : 0;
}

bool ProgramUnderTest::writeSettings() {
    // Only keys the test left unset are filled in, and they are stored in m_ini, so a later write
    // reuses the same ports.
    QMap<QString, QString> &advanced = m_ini[QStringLiteral("Advanced")];
    if (!advanced.contains(QStringLiteral("CardFolder")))
        advanced[QStringLiteral("CardFolder")] = cardFolder();
    // A test never reaches the real service, and programs of parallel tests do not
    // compete for one listening port.
    if (!advanced.contains(QStringLiteral("CloudUrl")))
        advanced[QStringLiteral("CloudUrl")] = QStringLiteral("https://127.0.0.1:9");
    if (!advanced.contains(QStringLiteral("EtosListenPort")))
        advanced[QStringLiteral("EtosListenPort")] = QString::number(freePort());
    if (!advanced.contains(QStringLiteral("PinDevicePort")))
        advanced[QStringLiteral("PinDevicePort")] = QString::number(freePort());
    QDir().mkpath(QFileInfo(settingsFile()).absolutePath());
    // Deletes the old file first, so no key from an earlier run is merged into the new one.
    QFile::remove(settingsFile());
    QSettings file(settingsFile(), QSettings::IniFormat);
    for (auto section = m_ini.cbegin(); section != m_ini.cend(); ++section)
        for (auto value = section->cbegin(); value != section->cend(); ++value)
            file.setValue(section.key() + QLatin1Char('/') + value.key(), value.value());
    file.sync();
    // Syncing first makes write errors show up in status().
    return file.status() == QSettings::NoError;
}

bool ProgramUnderTest::storePassword(const QString &password, QString *error) {
    KeychainPasswordStore store;
    return store.write(password, error);
}

bool ProgramUnderTest::readPassword(QString *password) {
    KeychainPasswordStore store;
    const PasswordStore::ReadResult result = store.read();
    // When nothing is found, *password is left unchanged.
    if (!result.found)
        return false;
    *password = result.password;
    return true;
}

bool ProgramUnderTest::start(const QStringList &arguments) {
    // The file is written only when a value was set since construction or clearSettings().
    if (m_writeIni && !writeSettings())
        return false;
    // A copy of the test's environment, so the program uses the same HOME and XDG folders that
    // settingsFile() and logFile() read.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without a keyring of the test's own, D-Bus must not start a bus and a
    // keyring prompt of its own on the test display.
    if (!environment.contains(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")))
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           QStringLiteral("unix:path=/nonexistent/bus"));
    m_process.setProcessEnvironment(environment);
    m_process.setArguments(arguments);
    // Lines are collected per run: stderrLines() and messages() cover only this start.
    m_lines.clear();
    m_partial.clear();
    m_dismissed = 0;
    m_process.start();
    if (!m_process.waitForStarted(10000))
        return false;
    m_dismissTimer.start();
    return true;
}

bool ProgramUnderTest::isRunning() const {
    return m_process.state() != QProcess::NotRunning;
}
qint64 ProgramUnderTest::pid() const {
    return m_process.processId();
}
int ProgramUnderTest::exitCode() const {
    return m_process.exitCode();
}
QProcess::ExitStatus ProgramUnderTest::exitStatus() const {
    return m_process.exitStatus();
}

bool ProgramUnderTest::waitFor(const std::function<bool()> &condition, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    // The condition is checked before any wait, so one that already holds returns true even with a
    // timeout of 0. Each round processes events for up to 50 ms, then sleeps 20 ms.
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    return true;
}

bool ProgramUnderTest::waitForExit(int timeoutMs) {
    const bool ended = waitFor([this] { return !isRunning(); }, timeoutMs);
    if (!ended) {
        // What the program was doing tells more than the time-out: its last log lines.
        const QList<QByteArray> lines = logText().split('\n');
        qWarning().noquote() << "the program did not end; the end of its log:\n" +
                                    QString::fromUtf8(
                                        lines.mid(qMax(0, lines.size() - 40)).join('\n'));
    }
    // After the exit, the rest of standard error is read and a last line without a newline is kept
    // as a line.
    if (ended) {
        readStderr();
        if (!m_partial.isEmpty())
            m_lines << QString::fromUtf8(m_partial);
        m_partial.clear();
        m_dismissTimer.stop();
    }
    return ended;
}

bool ProgramUnderTest::waitForLine(const QString &text, int timeoutMs) {
    return waitFor(
        [&] {
            // Searches every line since start(), so a line seen earlier satisfies the wait at
            // once; a match is a substring, not the whole line.
            for (const QString &line : m_lines)
                if (line.contains(text))
                    return true;
            return false;
        },
        timeoutMs);
}

void ProgramUnderTest::stop() {
    m_dismissTimer.stop();
    if (!isRunning())
        return;
    // SIGTERM first, with 20 s before SIGKILL.
    m_process.terminate();
    // Its close path may send the closing request (3 s at most) and save: a slow
    // machine gets time for that before it counts as hanging.
    if (!m_process.waitForFinished(20000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void ProgramUnderTest::kill() {
    m_dismissTimer.stop();
    if (!isRunning())
        return;
    m_process.kill();
    m_process.waitForFinished(5000);
}

void ProgramUnderTest::readStderr() {
    m_partial += m_process.readAllStandardError();
    qsizetype end;
    while ((end = m_partial.indexOf('\n')) >= 0) {
        m_lines << QString::fromUtf8(m_partial.left(end));
        m_partial.remove(0, end + 1);
    }
}

QStringList ProgramUnderTest::messages() const {
    // Message boxes only: the libraries' own lines ("tolvane: card: ...") are no
    // boxes.
    static const QRegularExpression box(
        QStringLiteral("^tolvane: (information|warning|critical): "));
    QStringList result;
    for (const QString &line : m_lines)
        if (box.match(line).hasMatch())
            result << line.mid(9);
    return result;
}

QStringList ProgramUnderTest::visibleWindows(const QString &titlePattern) const {
    if (!isRunning())
        return {};
    QStringList arguments{QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                          QStringLiteral("--pid"), QString::number(pid())};
    if (!titlePattern.isEmpty())
        arguments << QStringLiteral("--name") << titlePattern;
    QStringList ids;
    for (const QByteArray &id : runTool(QStringLiteral("xdotool"), arguments).split('\n'))
        if (!id.trimmed().isEmpty())
            ids << QString::fromLatin1(id.trimmed());
    return ids;
}

bool ProgramUnderTest::isDialog(const QString &windowId) {
    // Matches the dialog type anywhere in xprop's output for the window.
    return runTool(QStringLiteral("xprop"),
                   {QStringLiteral("-id"), windowId, QStringLiteral("_NET_WM_WINDOW_TYPE")})
        .contains("_NET_WM_WINDOW_TYPE_DIALOG");
}

void ProgramUnderTest::dismissBoxes() {
    readStderr();
    // Standard error is read on every tick, even with auto-dismiss off or no display, so lines
    // keep coming in while the timer runs.
    if (!m_autoDismiss || qEnvironmentVariableIsEmpty("DISPLAY") || !isRunning())
        return;
    // Each visible dialog titled exactly "Tolvane" is activated and sent Return; m_dismissed
    // counts the key presses.
    for (const QString &id : visibleWindows(QStringLiteral("^Tolvane$"))) {
        if (!isDialog(id) || isTrayIcon(id))
            continue;
        runTool(QStringLiteral("xdotool"),
                {QStringLiteral("windowactivate"), QStringLiteral("--sync"), id,
                 QStringLiteral("key"), QStringLiteral("Return")});
        ++m_dismissed;
    }
}

int ProgramUnderTest::openBoxes() const {
    int boxes = 0;
    for (const QString &id : visibleWindows(QStringLiteral("^Tolvane$")))
        if (isDialog(id) && !isTrayIcon(id))
            ++boxes;
    return boxes;
}

bool ProgramUnderTest::mainWindowVisible() const {
    for (const QString &id : visibleWindows(QStringLiteral("^Tolvane$")))
        if (!isDialog(id) && !isTrayIcon(id))
            return true;
    return false;
}

QString ProgramUnderTest::mainWindowId() const {
    if (!isRunning())
        return {};
    // Without --onlyvisible, so a hidden main window is found too.
    const QByteArray ids =
        runTool(QStringLiteral("xdotool"),
                {QStringLiteral("search"), QStringLiteral("--pid"), QString::number(pid()),
                 QStringLiteral("--name"), QStringLiteral("^Tolvane$")});
    for (const QByteArray &line : ids.split('\n')) {
        const QString id = QString::fromLatin1(line.trimmed());
        if (!id.isEmpty() && !isDialog(id) && !isTrayIcon(id))
            return id;
    }
    return {};
}

bool ProgramUnderTest::mainWindowIconic() const {
    const QString id = mainWindowId();
    if (id.isEmpty())
        return false;
    const QByteArray clients = runTool(
        QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST")});
    // Turns xdotool's decimal id into the hex form xprop lists: 41943041 becomes "0x2800001". A
    // window missing from the list is not counted as iconic.
    const QByteArray hex = "0x" + QByteArray::number(id.toULongLong(), 16);
    if (!clients.contains(hex))
        return false;
    return runTool(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("WM_STATE")})
        .contains("Iconic");
}

QString ProgramUnderTest::trayWindowId() const {
    // The one small mapped window of the process: the icon embedded in the tray.
    for (const QString &id : visibleWindows({}))
        if (isTrayIcon(id))
            return id;
    return {};
}

bool ProgramUnderTest::clickTray(int button, int times) const {
    const QString id = trayWindowId();
    if (id.isEmpty())
        return false;
    // Moves the pointer to 8,8 inside the icon window and clicks times times, 80 ms apart;
    // execute() returns the tool's exit code, and only 0 counts as success.
    return QProcess::execute(QStringLiteral("xdotool"),
                             {QStringLiteral("mousemove"), QStringLiteral("--window"), id,
                              QStringLiteral("8"), QStringLiteral("8"), QStringLiteral("click"),
                              QStringLiteral("--repeat"), QString::number(times),
                              QStringLiteral("--delay"), QStringLiteral("80"),
                              QString::number(button)}) == 0;
}

bool ProgramUnderTest::closeMainWindow() const {
    const QString id = mainWindowId();
    if (id.isEmpty())
        return false;
    // --clearmodifiers keeps modifiers that are held down from changing the Alt+F4 keystroke.
    return QProcess::execute(QStringLiteral("xdotool"),
                             {QStringLiteral("windowactivate"), QStringLiteral("--sync"), id,
                              QStringLiteral("key"), QStringLiteral("--clearmodifiers"),
                              QStringLiteral("alt+F4")}) == 0;
}

bool ProgramUnderTest::chooseFromTrayMenu(const QString &key) const {
    if (!clickTray(3))
        return false;
    // Gives the menu 400 ms to open; the key then goes to whatever window has focus.
    QThread::msleep(400);
    return QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), key}) == 0;
}

} // namespace tolvane
