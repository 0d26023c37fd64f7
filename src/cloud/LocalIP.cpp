/*
 * Finds the workstation's IPv4 address by walking every network interface, skipping those that are
 * down, not running or loopback, and taking each remaining interface's first IPv4 entry.
 */
#include "cloud/LocalIP.h"

#include <QNetworkInterface>

namespace tolvane {

QString GetLocalIP() {
    // Stays empty when no interface qualifies; an active interface with only IPv6 entries leaves
    // the earlier interface's address in place.
    QString address;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        const auto flags = interface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) ||
            !flags.testFlag(QNetworkInterface::IsRunning) ||
            flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        // Each active interface overwrites the one before: the last one wins.
        const auto entries = interface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol) {
                address = entry.ip().toString();
                break;
            }
        }
    }
    return address;
}

} // namespace tolvane
