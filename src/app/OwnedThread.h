#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QThread;

namespace tolvane {

// A thread of the program's own and the one object that owns everything the
// thread works with (its "work"). The work is made on the thread, every call into
// it runs there, and it is destroyed there when the thread ends: nothing it owns
// is ever touched from another thread.
//
// Thread rule: an OwnedThread is made, called and destroyed on one thread (the
// user-interface thread); post() only queues the job, it never waits for it.
// Jobs run on the owned thread, in the order they were posted, after the work was
// made.
//
// Ending: quit() lets the job under way finish and ends the thread; what the work
// waits for must be cut short first by the work's own cancellation (the cloud
// client's abandon flag, the reporter's close). A thread that has not ended by
// finish()'s deadline is reported in the log and left to run until the process
// ends: the OwnedThread then never destroys it, and the work must own (or share)
// everything it still uses.
class OwnedThread {
public:
    using Make = std::function<std::unique_ptr<QObject>()>;
    using Job = std::function<void(QObject &work)>;

    OwnedThread(const QString &name, Make make);
    ~OwnedThread();
    OwnedThread(const OwnedThread &) = delete;
    OwnedThread &operator=(const OwnedThread &) = delete;

    // Queues a job for the work; nothing once quit() was called.
    void post(Job job);

    // Asks the thread to end once the job under way has finished.
    void quit();
    // Waits for the end asked for by quit(). False (logged) when the thread still
    // runs at the deadline: its work is abandoned.
    bool finish(QDeadlineTimer deadline);

private:
    QString m_name;
    std::unique_ptr<QThread> m_thread;
    QObject *m_home;          // lives on m_thread, holds the work, deleted there at the end
    bool m_quit = false;      // quit() was called: nothing more is posted
    bool m_abandoned = false; // finish() gave up on the thread
};

} // namespace tolvane
