/*
 * Doubles the first delay once for each failure after the first, capped at the longest delay.
 */
#include "core/Backoff.h"

namespace tolvane {

qint64 Backoff::delayMs(int failures) const {
    qint64 delay = m_firstMs;
    for (int n = 1; n < failures && delay < m_longestMs; ++n)
        delay *= 2;
    return delay < m_longestMs ? delay : m_longestMs;
}

} // namespace tolvane
