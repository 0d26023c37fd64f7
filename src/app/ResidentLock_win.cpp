// Where the resident's lock and pipe live on Windows.

#include "app/ResidentLock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QStandardPaths>

namespace tolvane {

QString ResidentLock::defaultFolder() {
    // %LOCALAPPDATA%\Tolvane: the user's own, on this workstation only.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Tolvane");
}

QString ResidentLock::socketPath() const {
    // Named pipes share one namespace for every user and session of the machine:
    // the name comes from the lock's folder, which is this user's, whatever
    // characters the user's name holds. The pipe itself admits this user only.
    const QByteArray folder = QDir::cleanPath(m_folder).toLower().toUtf8();
    return QStringLiteral("tolvane-resident-") +
           QString::fromLatin1(
               QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex().left(24));
}

} // namespace tolvane
