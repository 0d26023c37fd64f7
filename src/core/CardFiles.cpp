/*
 * Builds card file paths inside a folder and deletes each card file that exists as a plain file,
 * throwing Error as soon as one cannot be removed.
 */
#include "core/CardFiles.h"

#include "core/Error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tolvane {

QString cardFilePath(const QString &folder, const QString &name) {
    return QDir(folder).filePath(name);
}

bool deleteFileIfExists(const QString &path) {
    const QFileInfo info(path);
    // An absent path or a folder by that name counts as nothing to delete, so the result is false
    // and nothing is touched.
    if (!info.exists() || !info.isFile())
        return false;
    QFile file(path);
    if (!file.remove())
        throw Error(QStringLiteral("Kan %1 niet verwijderen: %2")
                        .arg(QDir::toNativeSeparators(path), file.errorString()));
    return true;
}

void deleteCardFiles(const QString &folder) {
    for (const QString &name : cardFileNames())
        deleteFileIfExists(cardFilePath(folder, name));
}

} // namespace tolvane
