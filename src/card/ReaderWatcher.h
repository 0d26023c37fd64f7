#pragma once

#include "card/Pcsc.h"

#include <QByteArray>
#include <QList>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class QThread;

namespace tolvane {

// Whether the news of a reader matters to whoever follows its card: a card put in
// or taken out (a card swapped for another between two looks moves the reader's
// count of card events in the high word), or the reader itself appearing, going
// or no longer answering. A program connecting to the card (in use, exclusive)
// does not matter.
bool readerStateMatters(quint32 before, quint32 after);

// The states to watch with the readers the service lists now: the reader list
// itself first, then every reader. What was known of a reader before is kept.
QList<pcsc::ReaderState> statesToWatch(const QList<QByteArray> &readers,
                                       const QList<pcsc::ReaderState> &before);

// Watches the smart-card service on a thread of its own, with a context of its
// own, and calls `changed` (on that thread) the moment the service reports what
// matters: a card put in or taken out of a reader, a reader attached or taken
// away, the service going away and coming back. It waits in the PC/SC
// status-change call, so it costs nothing while nothing happens; while the service
// cannot be reached it tries again every kRetryMs.
//
//     ReaderWatcher watcher([loop] { loop->requestTick(); });
//     watcher.start();
//     ...
//     watcher.stop(); // before what `changed` uses goes away
class ReaderWatcher {
public:
    static constexpr int kRetryMs = 100;
    // How long stop() waits for the thread.
    static constexpr int kStopWaitMs = 5000;

    explicit ReaderWatcher(std::function<void()> changed);
    ~ReaderWatcher();
    ReaderWatcher(const ReaderWatcher &) = delete;
    ReaderWatcher &operator=(const ReaderWatcher &) = delete;

    void start();
    // Ends the wait and returns once the thread has ended.
    void stop();
    bool isRunning() const;

private:
    void run();
    // Waits ms or until stop(); false when stopping.
    bool pause(int ms);
    bool stopping();
    // Watching with the context, or (0) not any more.
    void setContext(pcsc::ScHandle context);
    QList<pcsc::ReaderState> listStates(pcsc::ScHandle context,
                                        const QList<pcsc::ReaderState> &before);

    std::function<void()> m_changed;
    std::unique_ptr<QThread> m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;      // guarded by m_mutex
    pcsc::ScHandle m_context = 0; // guarded by m_mutex, for stop()'s cancel
};

} // namespace tolvane
