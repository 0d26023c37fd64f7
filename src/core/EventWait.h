#pragma once

#include <QDeadlineTimer>
#include <QList>
#include <QObject>

#include <functional>

class QEventLoop;

namespace tolvane {

// The program's one way to wait for something that arrives as an event (a
// socket's bytes, a pipe's answer, a keyring job's end, a pause) while the
// thread's other events go on. Nothing else in the program runs an event loop of
// its own; a modal message box is the only other loop, and it waits for the user.
//
// Re-entrancy rule. While until() runs, the calling thread's timers, sockets and
// queued calls are served, so a slot of this thread may run in the middle of the
// code that waits. Such a slot may change state and call wake(); if it starts a
// wait of its own, that inner wait ends first and the outer one then checks its
// condition again, so the outer code never goes on before its own event came.
// User input is held back (clicks and keys reach the window once the wait is over)
// unless the wait is made with Input::Served: only for a wait whose window must
// answer meanwhile (the cashier's "Annuleren" during a payment), and that window's
// handlers only set state and wake the wait.
//
// An EventWait belongs to the thread that made it; until() and wake() are called
// on that thread only.
class EventWait {
public:
    enum class Input { Held, Served };

    explicit EventWait(Input input = Input::Held) : m_input(input) {}
    EventWait(const EventWait &) = delete;
    EventWait &operator=(const EventWait &) = delete;

    // Serves events until done() holds (true) or the deadline passes (false). On a
    // thread that was told to end (QThread::exit, QCoreApplication::exit) no
    // event comes any more: it returns done() at once.
    // done() is checked at the start, after every wake(), after every signal named
    // with wakeOn() and at least once a second.
    bool until(const std::function<bool()> &done, QDeadlineTimer deadline);

    // Lets the events of this thread run for ms milliseconds.
    void pause(int ms);

    // Makes the current until() check its condition again.
    void wake();

    // Calls wake() whenever sender emits signal, for as long as both live.
    template <typename Sender, typename Signal> void wakeOn(const Sender *sender, Signal signal) {
        QObject::connect(sender, signal, &m_context, [this] { wake(); });
    }

private:
    Input m_input;
    QObject m_context;
    QList<QEventLoop *> m_loops;
};

} // namespace tolvane
