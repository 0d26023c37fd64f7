#include "app/ResidentLock.h"

#include "core/Logging.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QThread>

namespace tolvane {

namespace {

const QByteArray kShow = "show\n";
const QByteArray kShown = "shown\n";

// How long a later start tries to reach a holder that has the lock but does not
// listen yet: the resident takes the lock and listens within moments.
constexpr int kHolderStartMs = 3000;

bool connectTo(QLocalSocket &socket, const QString &name, int timeoutMs) {
    socket.connectToServer(name);
    return socket.waitForConnected(timeoutMs);
}

} // namespace

ResidentLock::ResidentLock(QString folder)
    : m_folder(folder.isEmpty() ? defaultFolder() : std::move(folder)) {
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &ResidentLock::answer);
}

ResidentLock::~ResidentLock() {
    m_server.close();
}

QString ResidentLock::lockPath() const {
    return m_folder + QStringLiteral("/tolvane-resident.lock");
}

ResidentLock::Outcome ResidentLock::take() {
    if (!QDir().mkpath(m_folder)) {
        m_error = QStringLiteral("folder %1 cannot be made").arg(m_folder);
        return Outcome::Unguarded;
    }
    m_lock = std::make_unique<QLockFile>(lockPath());
    // The resident holds the lock for as long as it runs: only a lock whose
    // process is gone is stale, never an old one.
    m_lock->setStaleLockTime(0);
    QDeadlineTimer deadline(kHolderStartMs);
    for (;;) {
        if (m_lock->tryLock(0)) {
            listen();
            return Outcome::Taken;
        }
        if (m_lock->error() != QLockFile::LockFailedError) {
            m_error = QStringLiteral("lock file %1 cannot be made").arg(lockPath());
            return Outcome::Unguarded;
        }
        // Held by a live process: a resident, or one that is just becoming it.
        QLocalSocket probe;
        if (connectTo(probe, socketPath(), 200) || deadline.hasExpired())
            return Outcome::HeldElsewhere;
        QThread::msleep(50);
    }
}

void ResidentLock::listen() {
    // The lock is ours: a socket left in the folder belongs to no one.
    QLocalServer::removeServer(socketPath());
    if (!m_server.listen(socketPath()))
        qCInfo(lcApp).noquote() << "later starts cannot reach this program:"
                                << m_server.errorString();
}

void ResidentLock::answer() {
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > 64)
                    socket->abort(); // not one of ours
                return;
            }
            const QByteArray line = socket->readLine(64);
            if (line != kShow) {
                socket->abort();
                return;
            }
            qCInfo(lcApp) << "a later start asked for the window";
            emit showRequested();
            socket->write(kShown);
            socket->disconnectFromServer();
        });
    }
}

bool ResidentLock::askToShow(int timeoutMs) const {
    QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    if (!connectTo(socket, socketPath(), static_cast<int>(deadline.remainingTime())))
        return false;
    socket.write(kShow);
    if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime())))
        return false;
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() ||
            !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            return false;
    }
    return socket.readLine(64) == kShown;
}

} // namespace tolvane
