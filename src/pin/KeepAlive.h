#pragma once

class QAbstractSocket;

namespace tolvane::opi {

struct KeepAliveTimes {
    int idleS = 10;    // quiet time before the first probe
    int intervalS = 5; // between unanswered probes
    int count = 3;     // unanswered probes after which the connection is dead
};

// Keep-alive probes find a terminal server that vanished without closing the
// connection (power cut, cable pulled) while the customer is still paying; data
// that is never acknowledged is given up on as quickly. One file per platform.
void enableKeepAlive(QAbstractSocket &socket, const KeepAliveTimes &times);

} // namespace tolvane::opi
