#include "app/OwnedThread.h"

#include "core/Logging.h"

#include <QThread>

namespace tolvane {

namespace {

// Where the work lives on its thread; destroyed there, and the work with it.
class Home : public QObject {
public:
    std::unique_ptr<QObject> work;
};

} // namespace

OwnedThread::OwnedThread(const QString &name, Make make)
    : m_name(name), m_thread(std::make_unique<QThread>()), m_home(new Home) {
    m_thread->setObjectName(name);
    m_home->moveToThread(m_thread.get());
    // The deferred deletion runs on the thread, after its event loop has ended.
    QObject::connect(m_thread.get(), &QThread::finished, m_home, &QObject::deleteLater);
    auto *home = static_cast<Home *>(m_home);
    QMetaObject::invokeMethod(
        home, [home, make = std::move(make)] { home->work = make(); }, Qt::QueuedConnection);
    m_thread->start();
}

OwnedThread::~OwnedThread() {
    if (!m_thread->isRunning())
        return;
    if (!m_abandoned) {
        quit();
        if (finish(QDeadlineTimer(0)))
            return;
    }
    (void)m_thread.release(); // still running: it stays until the process ends
}

void OwnedThread::post(Job job) {
    if (m_quit)
        return; // the home may be gone with the thread
    auto *home = static_cast<Home *>(m_home);
    QMetaObject::invokeMethod(
        home,
        [home, job = std::move(job)] {
            if (home->work)
                job(*home->work);
        },
        Qt::QueuedConnection);
}

void OwnedThread::quit() {
    m_quit = true;
    m_thread->quit();
}

bool OwnedThread::finish(QDeadlineTimer deadline) {
    if (m_thread->wait(deadline))
        return true;
    m_abandoned = true;
    qCWarning(lcApp).noquote() << m_name << "did not end in time; its work is abandoned";
    return false;
}

} // namespace tolvane
