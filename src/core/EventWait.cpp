#include "core/EventWait.h"

#include <QEventLoop>
#include <QTimer>

namespace tolvane {

bool EventWait::until(const std::function<bool()> &done, QDeadlineTimer deadline) {
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QEventLoop loop;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        const qint64 left = deadline.remainingTime();
        // A second at most, so that a wake that came just before the loop began is
        // never waited out for long.
        limit.start(static_cast<int>(left < 0 || left > 1000 ? 1000 : left));
        m_loops << &loop;
        const int ended = loop.exec(m_input == Input::Served ? QEventLoop::AllEvents
                                                             : QEventLoop::ExcludeUserInputEvents);
        m_loops.removeOne(&loop);
        // A thread that was told to end (its own exit(), or the application's
        // quit) runs no loop any more: its events will not come.
        if (ended == -1)
            return done();
    }
    return true;
}

void EventWait::pause(int ms) {
    until([] { return false; }, QDeadlineTimer(ms));
}

void EventWait::wake() {
    for (QEventLoop *loop : std::as_const(m_loops))
        loop->quit();
}

} // namespace tolvane
