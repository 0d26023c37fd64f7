#include "pin/KeepAlive.h"

#include <QAbstractSocket>
#include <QVariant>

#include <winsock2.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

// Socket options of Windows 10 that MinGW's headers do not name yet.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

namespace tolvane::opi {

void enableKeepAlive(QAbstractSocket &socket, const KeepAliveTimes &times) {
    socket.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    const auto handle = static_cast<SOCKET>(socket.socketDescriptor());
    // Idle time and interval hold on every Windows; older ones give up after ten
    // unanswered probes whatever the count says.
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<u_long>(times.idleS) * 1000;
    values.keepaliveinterval = static_cast<u_long>(times.intervalS) * 1000;
    DWORD returned = 0;
    WSAIoctl(handle, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
             nullptr);
    const DWORD count = static_cast<DWORD>(times.count);
    setsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char *>(&count),
               sizeof count);
    // Unacknowledged data is given up on as quickly (seconds of retransmission).
    const DWORD limit = static_cast<DWORD>(times.idleS + times.intervalS * times.count);
    setsockopt(handle, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char *>(&limit),
               sizeof limit);
}

} // namespace tolvane::opi
