#include "core/Places.h"
#include "core/Settings.h"

#include <QStandardPaths>

namespace tolvane {

QString serialDeviceName(int comPort) {
    return QStringLiteral("COM%1").arg(comPort);
}

// The folder the remote-desktop client and the other programs of the counter
// read the card files from.
QString defaultCardFolder() {
    return QStringLiteral("C:\\Kelvaro");
}

// %LOCALAPPDATA%: a log stays on this workstation and does not travel with a
// roaming profile (the settings do: they are in %APPDATA%).
QString logBaseFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

} // namespace tolvane
