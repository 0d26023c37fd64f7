// Where the resident's lock and socket live on Linux and other Unix systems.

#include "app/ResidentLock.h"

#include <QStandardPaths>

namespace tolvane {

QString ResidentLock::defaultFolder() {
    // The runtime folder is the user's alone and emptied at log-out; without one,
    // a folder in the user's own data.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                 QStringLiteral("/Tolvane");
    return folder;
}

QString ResidentLock::socketPath() const {
    return m_folder + QStringLiteral("/tolvane-resident");
}

} // namespace tolvane
