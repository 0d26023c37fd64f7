#include "poll/Outage.h"

#include <algorithm>

namespace tolvane {

bool Outage::failed(qint64 now, qint64 wallMs) {
    const bool begins = !active();
    if (begins)
        m_sinceMs = wallMs;
    const int doublings = std::min(m_failures, 20);
    m_nextAttempt = now + std::min(kFirstDelayMs << doublings, kMaxDelayMs);
    ++m_failures;
    return begins;
}

bool Outage::recovered() {
    const bool ended = active();
    m_failures = 0;
    m_sinceMs = 0;
    m_nextAttempt = 0;
    return ended;
}

} // namespace tolvane
