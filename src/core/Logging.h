#pragma once

#include <QLoggingCategory>
#include <QMutex>
#include <QString>

// One logging category per library. Debug lines are off unless QT_LOGGING_RULES
// switches them on, e.g. QT_LOGGING_RULES="tolvane.*.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcApp)
Q_DECLARE_LOGGING_CATEGORY(lcCard)
Q_DECLARE_LOGGING_CATEGORY(lcCloud)
Q_DECLARE_LOGGING_CATEGORY(lcPoll)
Q_DECLARE_LOGGING_CATEGORY(lcPin)
Q_DECLARE_LOGGING_CATEGORY(lcEtos)

namespace tolvane {

// The one message handler of the program. It writes two places.
//
// Standard error, one line per message box, warning and debug line:
//
//   tolvane: information: <text>   a message box (category tolvane.app, info)
//   tolvane: warning: <text>       a message box (tolvane.app, warning)
//   tolvane: critical: <text>      a message box (tolvane.app, critical)
//   tolvane: <library>: <text>     a warning or a debug line of a library
//                                  (e.g. "tolvane: cloud: GET /card.php")
//
// Info lines of the libraries (requests, card events, uploads, payments) do not
// go there: they are for the log file only.
//
// The log file (logFilePath()), every message with its time and process:
//
//   2026-12-13 07:55:42.123 4711 cloud info: GET https://.../card.php?action=set: HTTP 200 ...
//   2026-12-13 07:55:43.001 4711 box warning: <the text of a message box>
//
// Line breaks in the text are written as \r and \n, a backslash as \\, so that
// every message stays on one line. Messages of Qt's own categories keep Qt's
// plain form on standard error, so nothing but the program's own lines starts
// with "tolvane: ".
void installMessageHandler();

// The standard-error line for a message of a category at a level.
QString logLine(QtMsgType type, const char *category, const QString &text);

// Logs the text of a message box, at the level of its icon, under tolvane.app.
void logMessageBox(QtMsgType type, const QString &text);

// $XDG_STATE_HOME/Tolvane/tolvane.log ($HOME/.local/state when it is not set);
// under Windows the local application data folder.
QString logFilePath();

// A log file of bounded size: once a line would take it past the limit, it
// becomes the older file (its name with ".1"), replacing the one before, and a
// new file begins. Each line is appended with the file opened for it alone, so
// that the processes of the program (a resident and its command starts) can
// share one file. Only the user may read it. Thread-safe.
class LogFile {
public:
    static constexpr qint64 kDefaultLimit = 1024 * 1024;

    explicit LogFile(QString path, qint64 limit = kDefaultLimit);
    // Appends the line and a line end; false when the file cannot be written.
    bool write(const QString &line);
    QString path() const { return m_path; }
    QString olderPath() const { return m_path + QStringLiteral(".1"); }

private:
    QMutex m_lock;
    QString m_path;
    qint64 m_limit;
};

} // namespace tolvane
