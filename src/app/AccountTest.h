#pragma once

#include "core/Settings.h"

#include <QObject>
#include <QString>
#include <exception>
#include <memory>

class QThread;

namespace tolvane {

class Services;

// One account test ("&Test") under way: the request runs on a thread of its own,
// so that a slow or hanging service freezes neither the window nor the tray, and
// its end comes back as the signal finished() on the thread that started it.
//
// Thread rule: made, started, read and destroyed on the user-interface thread.
// The request thread writes the reply (or the failure) and nothing else; the
// user-interface thread reads them only after that thread has ended (finished()
// comes after QThread::wait), so no lock is needed.
class AccountTest : public QObject {
    Q_OBJECT
public:
    AccountTest(Services &services, Settings settings);
    // Waits for the request thread: the program's end abandons its request first
    // (Services::stop), so that the wait is short.
    ~AccountTest() override;

    void start();

    // After finished(): the reply exactly as received, or the failure (rethrown
    // by rethrowFailure()).
    const QString &reply() const { return m_reply; }
    void rethrowFailure() const;

signals:
    void finished();

private:
    std::unique_ptr<QThread> m_thread;
    QString m_reply;
    std::exception_ptr m_failure;
};

} // namespace tolvane
