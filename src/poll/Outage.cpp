/*
 * Counts transport failures in a row: the first one stamps the outage's start on the wall clock,
 * and each one pushes the next attempt further out on the monotonic clock.
 */
#include "poll/Outage.h"

namespace tolvane {

bool Outage::failed(qint64 now, qint64 wallMs) {
    const bool begins = !active();
    if (begins)
        m_sinceMs = wallMs;
    ++m_failures;
    m_nextAttempt = now + kBackoff.delayMs(m_failures);
    return begins;
}

// Clears all three fields, so active() turns false and sinceMs() reads 0 again.
bool Outage::recovered() {
    const bool ended = active();
    m_failures = 0;
    m_sinceMs = 0;
    m_nextAttempt = 0;
    return ended;
}

} // namespace tolvane
