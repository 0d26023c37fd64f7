#pragma once

#include "core/Backoff.h"

#include <QtGlobal>

namespace tolvane {

// The service as the document uploads meet it. After a transport failure (the
// service cannot be reached at all) the next attempt waits a growing delay, 1 s
// doubling up to five minutes; the first failure of an outage is the one the
// user is shown, the ones that follow only go to the log. The first upload that
// goes through ends the outage.
class Outage {
public:
    static constexpr qint64 kFirstDelayMs = 1000;
    static constexpr qint64 kMaxDelayMs = 5 * 60 * 1000;
    static constexpr Backoff kBackoff{kFirstDelayMs, kMaxDelayMs};

    bool active() const { return m_failures > 0; }
    // When the outage began (wall clock, ms since the epoch); 0 when none.
    qint64 sinceMs() const { return m_sinceMs; }
    // Whether an upload may be tried at monotonic time now.
    bool mayTry(qint64 now) const { return !active() || now >= m_nextAttempt; }

    // A transport failure at monotonic time now (wall: the wall clock). True
    // when it begins an outage.
    bool failed(qint64 now, qint64 wallMs);
    // An upload went through. True when it ended an outage.
    bool recovered();

private:
    int m_failures = 0;
    qint64 m_sinceMs = 0;
    qint64 m_nextAttempt = 0;
};

} // namespace tolvane
