#pragma once

#include <QString>
#include <QStringList>

namespace tolvane {

// The three card files, in the order they are written and deleted.
inline const QStringList &cardFileNames() {
    static const QStringList names{QStringLiteral("Card_A.txt"), QStringLiteral("Card_B.txt"),
                                   QStringLiteral("Card_C.txt")};
    return names;
}

QString cardFilePath(const QString &folder, const QString &name);

// Deletes the file when it exists as a plain file; returns whether it existed.
// Throws tolvane::Error when it exists but cannot be deleted.
bool deleteFileIfExists(const QString &path);

// Deletes Card_A.txt, Card_B.txt and Card_C.txt in the folder, each when it
// exists; stops with tolvane::Error at the first one that cannot be deleted.
void deleteCardFiles(const QString &folder);

} // namespace tolvane
