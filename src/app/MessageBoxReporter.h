#pragma once

#include "core/Reporter.h"

#include <QMutex>
#include <QPointer>
#include <atomic>

class QWidget;

namespace tolvane {

// Message boxes as the user sees them: modal, caption "Tolvane", one OK button,
// the information, warning or critical icon.
//
// Boxes are always shown on the user-interface thread. Work on another thread
// that reports something waits until its box has been closed, as it would on the
// user-interface thread, and boxes from other threads come one at a time, in the
// order they were asked for. Once the program closes (close()), a box asked for
// from another thread is only logged, so that no work waits for a window that
// will not come.
class MessageBoxReporter : public Reporter {
public:
    explicit MessageBoxReporter(QWidget *owner = nullptr);

    // From now on boxes of other threads are not shown; work waiting for one goes on.
    void close() { m_closed = true; }
    // From now on no box is shown at all, only logged: the session is ending and
    // nobody would close it.
    void silence() {
        m_silent = true;
        m_closed = true;
    }

protected:
    void present(const QString &text, MessageIcon icon) override;

private:
    void showBox(const QString &text, MessageIcon icon);
    void presentFromAnotherThread(const QString &text, MessageIcon icon);

    QPointer<QWidget> m_owner;
    QMutex m_oneAtATime;
    std::atomic<bool> m_closed = false;
    std::atomic<bool> m_silent = false;
};

} // namespace tolvane
