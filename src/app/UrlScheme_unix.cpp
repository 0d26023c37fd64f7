// The URL scheme on Linux and other free desktops: a desktop entry for
// x-scheme-handler/<scheme>, made the user's default in mimeapps.list.

#include "app/UrlScheme.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace tolvane {

// Writes the file only when its contents differ, so a second registration
// touches nothing. Returns whether the file changed.
static bool writeIfChanged(const QString &path, const QByteArray &contents) {
    QFile existing(path);
    // A file that does not exist fails to open and falls through to the write.
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == contents)
        return false;
    // Closed so the read handle is released before QSaveFile replaces the file.
    existing.close();
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile writes aside and replaces the file only on commit, so a failed write leaves the
    // old contents whole; false then means nothing changed.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(contents);
    return file.commit();
}

// mimeapps.list with the scheme's line in [Default Applications] set to the
// desktop entry; every other line stays as it was.
static QByteArray withDefaultHandler(const QByteArray &current, const QByteArray &mimeType,
                                     const QByteArray &desktopFile) {
    QList<QByteArray> lines;
    // Splitting an empty list would yield one empty line, so it is skipped. A trailing newline
    // also yields a last empty element, which is removed so the join at the end gives back the
    // same text.
    if (!current.isEmpty())
        lines = current.split('\n');
    if (current.endsWith('\n'))
        lines.removeLast();
    // For example "x-scheme-handler/tolvane=tolvane-url-handler.desktop;": any other handlers
    // listed on that line are replaced.
    const QByteArray entry = mimeType + '=' + desktopFile + ';';
    qsizetype group = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // Only the first [Default Applications] group is searched and changed.
        if (lines[i].trimmed() == "[Default Applications]") {
            group = i;
            break;
        }
    }
    if (group < 0) {
        // A blank line goes before the new group unless the file is empty or already ends in a
        // blank line.
        if (!lines.isEmpty() && !lines.last().trimmed().isEmpty())
            lines.append(QByteArray());
        lines.append("[Default Applications]");
        lines.append(entry);
    } else {
        qsizetype end = group + 1;
        qsizetype found = -1;
        // The group runs to the next line starting with '[' (after trimming) or to the end of the
        // file.
        while (end < lines.size() && !lines[end].trimmed().startsWith('[')) {
            const QByteArray line = lines[end].trimmed();
            const qsizetype equals = line.indexOf('=');
            // equals > 0 requires a key before '='. Only the first matching line is taken, and any
            // later duplicate is left as it stands.
            if (found < 0 && equals > 0 && line.left(equals).trimmed() == mimeType)
                found = end;
            ++end;
        }
        if (found >= 0) {
            lines[found] = entry;
        } else {
            // After the group's last entry, before any blank lines that end it.
            qsizetype at = end;
            // With "[Default Applications]", "a=b;", "" and "[Added Associations]", end is 3 and
            // at steps back to 2. The entry goes in after "a=b;", and the blank line still
            // separates the groups.
            while (at > group + 1 && lines[at - 1].trimmed().isEmpty())
                --at;
            lines.insert(at, entry);
        }
    }
    // The result always ends in exactly one newline.
    return lines.join('\n') + '\n';
}

static QByteArray iconPng(int size) {
    // A missing resource gives a null image whose save fails, so the PNG stays empty and the
    // caller writes nothing for that size.
    const QImage image(QStringLiteral(":/tolvane-%1.xpm").arg(size));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

void registerUrlScheme(const QString &PathToExecute, const QString &ApplicationName) {
    const QString scheme = ApplicationName.toLower();
    const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString configHome =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    // Without both locations nothing at all is written.
    if (dataHome.isEmpty() || configHome.isEmpty())
        return;

    const QString iconName = scheme;
    for (int size : {16, 32}) {
        const QByteArray png = iconPng(size);
        if (!png.isEmpty())
            writeIfChanged(QStringLiteral("%1/icons/hicolor/%2x%2/apps/%3.png")
                               .arg(dataHome)
                               .arg(size)
                               .arg(iconName),
                           png);
    }

    QFile templateFile(QStringLiteral(":/tolvane-url-handler.desktop.in"));
    // Without the template the icons stay written but no entry or default is made.
    if (!templateFile.open(QIODevice::ReadOnly))
        return;
    QString entry = QString::fromUtf8(templateFile.readAll());
    entry.replace(QStringLiteral("@NAME@"), ApplicationName);
    entry.replace(QStringLiteral("@EXEC@"), desktopExecArgument(PathToExecute));
    entry.replace(QStringLiteral("@ICON@"), iconName);
    entry.replace(QStringLiteral("@SCHEME@"), scheme);

    const QString desktopFile = urlHandlerDesktopFileName(ApplicationName);
    const QString applications = dataHome + QStringLiteral("/applications");
    // Whether the entry changed decides below whether the desktop database is rebuilt.
    const bool entryChanged =
        writeIfChanged(applications + QLatin1Char('/') + desktopFile, entry.toUtf8());

    const QString mimeApps = configHome + QStringLiteral("/mimeapps.list");
    QByteArray current;
    QFile existing(mimeApps);
    if (existing.exists()) {
        // An unreadable list stops the registration here, so its entries cannot be lost to a list
        // rebuilt from nothing.
        if (!existing.open(QIODevice::ReadOnly))
            return; // never replace a list that could not be read
        current = existing.readAll();
        existing.close();
    }
    writeIfChanged(mimeApps, withDefaultHandler(current, "x-scheme-handler/" + scheme.toUtf8(),
                                                desktopFile.toUtf8()));

    // Run only when the entry file was written, and QProcess::execute waits for the tool to
    // finish; if the tool is not found this step is skipped.
    if (entryChanged) {
        const QString tool =
            QStandardPaths::findExecutable(QStringLiteral("update-desktop-database"));
        if (!tool.isEmpty())
            QProcess::execute(tool, {applications});
    }
}

} // namespace tolvane
