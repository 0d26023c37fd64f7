#include "core/Places.h"
#include "core/Settings.h"

#include <QDir>

namespace tolvane {

QString serialDeviceName(int comPort) {
    return QStringLiteral("/dev/ttyS%1").arg(comPort - 1);
}

QString defaultCardFolder() {
    return QDir::homePath() + QStringLiteral("/Kelvaro");
}

QString logBaseFolder() {
    // The XDG base directories: a relative path is to be ignored.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base;
}

} // namespace tolvane
