/*
 * Turns on TCP keep-alive for a terminal connection. On Linux it also sets the idle time, probe
 * interval and probe count from the given times, plus a user timeout that gives up on
 * unacknowledged data after the same total. On other platforms only Qt's keep-alive option is set.
 */
#include "pin/KeepAlive.h"

#include <QAbstractSocket>
#include <QVariant>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace tolvane::opi {

void enableKeepAlive(QAbstractSocket &socket, const KeepAliveTimes &times) {
    socket.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
#ifdef Q_OS_LINUX
    const int fd = static_cast<int>(socket.socketDescriptor());
    const int idle = times.idleS;
    const int interval = times.intervalS;
    const int count = times.count;
    // Unacknowledged data (an answer to a device request) is given up as quickly.
    const unsigned userTimeout = static_cast<unsigned>((idle + interval * count) * 1000);
    // With the defaults 10, 5 and 3, the user timeout is (10 + 5 × 3) × 1000 = 25000 ms. That is
    // the time silent probes need to declare the peer dead.
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
#else
    Q_UNUSED(times);
#endif
}

} // namespace tolvane::opi
