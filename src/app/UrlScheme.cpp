#include "app/UrlScheme.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace tolvane {

QString programPathWithoutExtension() {
    const QFileInfo program(QCoreApplication::applicationFilePath());
    return QDir(program.absolutePath()).filePath(program.completeBaseName());
}

QString urlHandlerDesktopFileName(const QString &applicationName) {
    return applicationName.toLower() + QStringLiteral("-url-handler.desktop");
}

QString desktopExecArgument(const QString &argument) {
    QString quoted;
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
    // The escapes of every string value come on top of the quoting.
    QString value;
    for (const QChar c : quoted) {
        if (c == QLatin1Char('\\'))
            value += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            value += QStringLiteral("\\n");
        else if (c == QLatin1Char('\r'))
            value += QStringLiteral("\\r");
        else if (c == QLatin1Char('\t'))
            value += QStringLiteral("\\t");
        else
            value += c;
    }
    return value;
}

QString windowsOpenCommand(const QString &program) {
    // The path is quoted whole (it may hold spaces) and the address is one quoted
    // argument; a '"' cannot stand in either, and a browser sends one as %22.
    QString path = QDir::toNativeSeparators(program);
    if (!path.endsWith(QStringLiteral(".exe"), Qt::CaseInsensitive))
        path += QStringLiteral(".exe");
    return QLatin1Char('"') + path + QStringLiteral("\" \"%1\"");
}

} // namespace tolvane
