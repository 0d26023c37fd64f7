#pragma once

#include <QtGlobal>

namespace tolvane {

// How long to wait before trying again after failures in a row: the first delay
// after the first failure, doubled after each further one, never more than the
// longest delay. Pure arithmetic; the caller keeps the count and the clock.
class Backoff {
public:
    constexpr Backoff(qint64 firstMs, qint64 longestMs)
        : m_firstMs(firstMs), m_longestMs(longestMs) {}

    constexpr qint64 firstMs() const { return m_firstMs; }
    constexpr qint64 longestMs() const { return m_longestMs; }

    // The delay after the n-th failure in a row: firstMs << (n - 1), at most
    // longestMs. A count below one counts as one.
    qint64 delayMs(int failures) const;

private:
    qint64 m_firstMs;
    qint64 m_longestMs;
};

} // namespace tolvane
