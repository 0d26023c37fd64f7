/*
 * Runs the account test on its own thread, keeps either the reply or the exception it threw, and
 * emits finished once that thread ends; start begins the run, and rethrowFailure then passes on
 * any failure.
 */
#include "app/AccountTest.h"

#include "app/Services.h"

#include <QThread>

namespace tolvane {

AccountTest::AccountTest(Services &services, Settings settings) {
    // The services object is captured by reference, so it must stay alive until the thread ends.
    m_thread.reset(QThread::create([this, &services, settings = std::move(settings)] {
        try {
            m_reply = services.accountTest(settings);
        } catch (...) {
            m_failure = std::current_exception();
        }
    }));
    m_thread->setObjectName(QStringLiteral("tolvane-account-test"));
    connect(m_thread.get(), &QThread::finished, this, [this] {
        m_thread->wait(); // the thread's writes are seen from here on
        emit finished();
    });
}

AccountTest::~AccountTest() {
    m_thread->wait();
}

void AccountTest::start() {
    m_thread->start();
}

void AccountTest::rethrowFailure() const {
    if (m_failure)
        std::rethrow_exception(m_failure);
}

} // namespace tolvane
