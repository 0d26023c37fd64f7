/*
 * Sends every Qt message through handle(). handle() writes a standard-error line built by
 * logLine() for boxes, warnings, debug lines and Qt's own messages, and always appends a
 * timestamped line to the shared log file. logMessageBox() sets a thread-local flag around its own
 * logging call, so handle() can tell a message box from an ordinary tolvane.app message. LogFile
 * serialises writes inside the process with a mutex. It reopens the file for each line and moves
 * it to the ".1" file when the next line would pass the limit.
 */
#include "core/Logging.h"

#include "core/Places.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cstdio>
#include <cstring>

Q_LOGGING_CATEGORY(lcApp, "tolvane.app", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCard, "tolvane.card", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCloud, "tolvane.cloud", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPoll, "tolvane.poll", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPin, "tolvane.pin", QtInfoMsg)
Q_LOGGING_CATEGORY(lcEtos, "tolvane.etos", QtInfoMsg)

namespace tolvane {

namespace {

// Own categories are recognised by this prefix, and its length is also what is cut off to get the
// library name: "tolvane.cloud" gives "cloud".
const char kPrefix[] = "tolvane.";

// Set while the text of a message box is being logged on this thread.
thread_local bool t_messageBox = false;

// Backslashes are doubled first so that an escaped line break stays distinct from a literal
// backslash and "n". A real line feed becomes \n, while a text holding backslash-n becomes \\n.
QString oneLine(QString text) {
    text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    text.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
    text.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    return text;
}

// Debug has no box kind. The nullptr makes logLine() fall back to the library name, so a
// tolvane.app debug line shows as "app".
const char *boxKind(QtMsgType type) {
    switch (type) {
    case QtInfoMsg:
        return "information";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
    case QtFatalMsg:
        return "critical";
    case QtDebugMsg:
        break;
    }
    return nullptr;
}

const char *levelName(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        return "fatal";
    }
    return "?";
}

// A null category counts as foreign. Only the prefix is compared, so any "tolvane." category
// counts as the program's own.
bool ownCategory(const char *category) {
    return category && std::strncmp(category, kPrefix, std::strlen(kPrefix)) == 0;
}

// The file's line: time, process, where it comes from (the library, "box" for a
// message box, Qt's category for Qt's own messages), level and text.
QString fileLine(QtMsgType type, const char *category, const QString &text, bool box) {
    // An empty or null foreign category is written as "qt".
    QString where;
    if (box)
        where = QStringLiteral("box");
    else if (ownCategory(category))
        where = QLatin1String(category + std::strlen(kPrefix));
    else
        where = QLatin1String(category && *category ? category : "qt");
    return QStringLiteral("%1 %2 %3 %4: %5")
        .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")))
        .arg(QCoreApplication::applicationPid())
        .arg(where, QLatin1String(levelName(type)), oneLine(text));
}

// Never destroyed: a thread may still log while the program's statics go.
LogFile &programLog() {
    static LogFile *log = new LogFile(logFilePath());
    return *log;
}

void handle(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    const bool own = ownCategory(context.category);
    // A box needs the flag, an own category and exactly "tolvane.app", so a message of another
    // category logged on this thread while the flag is set is not taken for a box. The
    // ownCategory() test comes first, which keeps strcmp away from a null category.
    const bool box = t_messageBox && own && std::strcmp(context.category, "tolvane.app") == 0;
    // A library's info lines are for the file; a box, a warning, a debug line that
    // was switched on and Qt's own messages are also shown on standard error.
    if (box || !own || type != QtInfoMsg) {
        // The line end is added here, and the flush makes the line appear at once even when
        // standard error is buffered.
        const QByteArray line = logLine(type, context.category, text).toUtf8() + '\n';
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
        std::fflush(stderr);
    }
    // The file receives every message, including the library info lines that skip standard error.
    programLog().write(fileLine(type, context.category, text, box));
}

} // namespace

QString logLine(QtMsgType type, const char *category, const QString &text) {
    if (!ownCategory(category))
        return text; // Qt's own messages, as Qt would write them
    const char *library = category + std::strlen(kPrefix);
    const char *kind = boxKind(type);
    // "tolvane.app" at warning gives "tolvane: warning: text". "tolvane.app" at debug has no box
    // kind and gives "tolvane: app: text". "tolvane.cloud" at warning gives "tolvane: cloud:
    // text".
    const QString where =
        std::strcmp(library, "app") == 0 && kind ? QLatin1String(kind) : QLatin1String(library);
    return QStringLiteral("tolvane: %1: %2").arg(where, oneLine(text));
}

void logMessageBox(QtMsgType type, const QString &text) {
    // The handler runs on this thread while the logging statement ends, so it still sees the flag.
    // The flag is cleared again right after that statement.
    t_messageBox = true;
    switch (type) {
    case QtInfoMsg:
        qCInfo(lcApp).noquote() << text;
        break;
    case QtCriticalMsg:
    case QtFatalMsg:
        qCCritical(lcApp).noquote() << text;
        break;
    // Debug is raised to warning because tolvane.app debug lines are off by default, and a box
    // logged at debug would otherwise be dropped.
    case QtDebugMsg:
    case QtWarningMsg:
        qCWarning(lcApp).noquote() << text;
        break;
    }
    t_messageBox = false;
}

void installMessageHandler() {
    qInstallMessageHandler(handle);
}

QString logFilePath() {
    return logBaseFolder() + QStringLiteral("/Tolvane/tolvane.log");
}

LogFile::LogFile(QString path, qint64 limit) : m_path(std::move(path)), m_limit(limit) {}

bool LogFile::write(const QString &line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    QMutexLocker lock(&m_lock);
    QFile file(m_path);
    const qint64 size = QFileInfo(m_path).size();
    // The file moves only when it is non-empty, so a single line longer than the limit still goes
    // into a fresh file instead of moving files on every write. With the 1 MiB limit, a size of
    // 1048500 plus a 100-byte line gives 1048600, which passes 1048576, so the file moves.
    if (size > 0 && size + bytes.size() > m_limit) {
        // The old ".1" file is removed first because QFile::rename does not replace an existing
        // target.
        QFile::remove(olderPath());
        QFile::rename(m_path, olderPath());
    }
    if (!file.exists())
        QDir().mkpath(QFileInfo(m_path).absolutePath());
    // This is taken after the folder is made, so owner-only permissions are set only on a file
    // that this call creates.
    const bool created = !file.exists();
    // In append mode each write lands at the current end, even when another process wrote since
    // this one read the size.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    if (created)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // A short write counts as a failure.
    return file.write(bytes) == bytes.size();
}

} // namespace tolvane
