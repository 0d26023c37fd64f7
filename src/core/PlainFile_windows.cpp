// The plain-file rules on Windows: names are UTF-16 there, so a path is its
// real name as it stands; "hidden" is the hidden attribute, and links and
// reparse points are not followed.

#include "core/Error.h"
#include "core/PlainFile.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace tolvane::plainfile {

namespace {

Stamp stampOfInfo(const QFileInfo &info) {
    if (!info.exists() || !info.isFile() || info.isSymLink() || info.isShortcut() ||
        info.isJunction() || info.isHidden())
        return {};
    return {info.size(), info.fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch(), 0,
            0};
}

QString shown(const QString &path) {
    return QDir::toNativeSeparators(path);
}

} // namespace

QList<Listed> list(const QString &folder) {
    if (!QFileInfo(folder).isDir() || !QDir(folder).isReadable())
        throw Error(QStringLiteral("Kan map %1 niet lezen").arg(shown(folder)));
    QList<Listed> files;
    QDirIterator it(folder, QDir::Files | QDir::NoSymLinks);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        const Stamp stamp = stampOfInfo(info);
        if (stamp.exists())
            files.append({info.fileName(), stamp});
    }
    return files;
}

Stamp stampOf(const QString &path) {
    return stampOfInfo(QFileInfo(path));
}

std::unique_ptr<QFile> open(const QString &path) {
    if (!stampOf(path).exists())
        throw Error(QStringLiteral("%1 is geen gewoon bestand").arg(shown(path)));
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw Error(QStringLiteral("Kan %1 niet lezen: %2").arg(shown(path), file->errorString()));
    return file;
}

bool remove(const QString &path) {
    if (!stampOf(path).exists())
        return false;
    QFile file(path);
    if (!file.remove())
        throw Error(
            QStringLiteral("Kan %1 niet verwijderen: %2").arg(shown(path), file.errorString()));
    return true;
}

} // namespace tolvane::plainfile
