#include "app/ResidentLock.h"

#include "core/EventWait.h"
#include "core/Logging.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>

#include <algorithm>

namespace tolvane {

namespace {

const QByteArray kShow = "show\n";
const QByteArray kShown = "shown\n";

// How long a later start tries to reach a holder that has the lock but does not
// listen yet: the resident takes the lock and listens within moments.
constexpr int kHolderStartMs = 3000;

// One exchange with the holder of the lock over its socket: connects and, when
// request is not empty, sends it and reads one line back into *answer, all within
// timeoutMs. False when the holder could not be reached or did not answer in
// time. It runs on the socket's signals (EventWait), not on waitFor...: those are
// not reliable on Windows' pipes.
bool exchange(const QString &name, const QByteArray &request, int timeoutMs,
              QByteArray *answer = nullptr) {
    enum class Outcome { Pending, Answered, Failed };
    QLocalSocket socket;
    EventWait wait;
    Outcome outcome = Outcome::Pending;
    const auto finish = [&](bool success) {
        if (outcome != Outcome::Pending)
            return;
        outcome = success ? Outcome::Answered : Outcome::Failed;
        wait.wake();
    };
    const auto readAnswer = [&] {
        if (socket.canReadLine()) {
            if (answer)
                *answer = socket.readLine(64);
            finish(true);
        } else if (socket.bytesAvailable() > 64) {
            finish(false); // not one of ours
        }
    };
    QObject::connect(&socket, &QLocalSocket::connected, &socket, [&] {
        if (request.isEmpty())
            finish(true);
        else
            socket.write(request);
    });
    QObject::connect(&socket, &QLocalSocket::readyRead, &socket, readAnswer);
    QObject::connect(&socket, &QLocalSocket::errorOccurred, &socket, [&] {
        // The holder closes once it has answered: the answer may be all there is.
        readAnswer();
        finish(false);
    });
    socket.connectToServer(name);
    wait.until([&] { return outcome != Outcome::Pending; }, QDeadlineTimer(std::max(timeoutMs, 0)));
    socket.abort();
    return outcome == Outcome::Answered;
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
        if (exchange(socketPath(), {}, 200) || deadline.hasExpired())
            return Outcome::HeldElsewhere;
        EventWait().pause(50);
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
    QByteArray answer;
    return exchange(socketPath(), kShow, timeoutMs, &answer) && answer == kShown;
}

} // namespace tolvane
