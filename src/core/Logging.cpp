#include "core/Logging.h"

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

QString oneLine(QString text) {
    text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    text.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
    text.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    return text;
}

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

void handle(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    // A library's information lines are for the log, not for standard error.
    const bool ours = context.category && std::strncmp(context.category, "tolvane.", 8) == 0;
    if (type == QtInfoMsg && ours && std::strcmp(context.category, "tolvane.app") != 0)
        return;
    const QByteArray line = logLine(type, context.category, text).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace

QString logLine(QtMsgType type, const char *category, const QString &text) {
    const char *prefix = "tolvane.";
    const size_t prefixLength = std::strlen(prefix);
    if (!category || std::strncmp(category, prefix, prefixLength) != 0)
        return text; // Qt's own messages, as Qt would write them
    const char *library = category + prefixLength;
    const char *kind = boxKind(type);
    const QString where =
        std::strcmp(library, "app") == 0 && kind ? QLatin1String(kind) : QLatin1String(library);
    return QStringLiteral("tolvane: %1: %2").arg(where, oneLine(text));
}

void installMessageHandler() {
    qInstallMessageHandler(handle);
}

} // namespace tolvane
