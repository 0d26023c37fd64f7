/*
 * Gives tests a PC/SC service with a virtual reader. The preferred form is a private pcscd run
 * through unshare, with a temporary folder bind-mounted over /run; otherwise the machine's own
 * service is shared through a machine-wide flock. PrivateService decides between them once per
 * process and sets PCSCLITE_CSOCK_NAME for the private socket, so this must happen before anything
 * else in the process uses PC/SC. start and startWithoutReader run prepare, launch pcscd with a
 * generated reader configuration, then poll until the service answers. stop ends the process,
 * while the lock lasts until destruction.
 */
#include "pcscd/PcscdHarness.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <winscard.h>

namespace tolvane::testing {

namespace {

// Compared only as a prefix, so any text the service adds after the friendly name still matches.
const char kVirtualReaderPrefix[] = "Virtual PCD";

// The reader names the service lists, or an empty list with *result set.
QStringList listReaders(LONG *result) {
    // Opens and releases its own context on each call, so every poll sees the service's current
    // state. Only the result code tells a missing service apart from one without readers.
    SCARDCONTEXT context = 0;
    *result = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (*result != SCARD_S_SUCCESS)
        return {};
    char buffer[4096];
    DWORD length = sizeof buffer;
    *result = SCardListReaders(context, nullptr, buffer, &length);
    SCardReleaseContext(context);
    QStringList names;
    if (*result != SCARD_S_SUCCESS)
        return names;
    // The buffer holds NUL-terminated names back to back, ended by an empty one; the walk stops at
    // that name or at the returned length. For "A\0B\0\0" it yields A and B.
    for (const char *name = buffer; name < buffer + length && *name; name += strlen(name) + 1)
        names << QString::fromLatin1(name);
    return names;
}

// The shared service only, and shared with tests/support/pcscd/pcscd-harness: one
// run at a time, machine-wide, has the virtual reader of the machine's pcscd.
const char kLockFile[] = "/tmp/tolvane-virtual-reader.lock";
// The port of the first virtual reader of the machine's pcscd (0x8C7B, as the
// Debian package sets it).
constexpr quint16 kSharedCardPort = 35963;

// Runs the command after it in a mount namespace where the folder $0 lies over /run:
// pcscd puts its socket and pid file in $0/pcscd instead of /run/pcscd.
const char kOverRun[] = "mount --bind \"$0\" /run && exec \"$@\"";

// The private pcscd of this process: where its socket goes and how its mount
// namespace is made. Decided once, as the PC/SC client library keeps the socket
// name it saw first.
class PrivateService {
public:
    // Each failed check sets m_why and leaves m_namespace empty, which marks the service unusable
    // and makes the harness use the shared one. The pcscd subfolder must exist before the bind
    // mount, because inside the namespace it becomes /run/pcscd.
    PrivateService()
        : m_run(QDir(QDir::tempPath()).filePath(QStringLiteral("tolvane-pcscd-XXXXXX"))) {
        if (!qEnvironmentVariableIsEmpty("TOLVANE_PCSCD_SHARED")) {
            m_why = QStringLiteral("TOLVANE_PCSCD_SHARED is set");
            return;
        }
        if (!m_run.isValid() || !QDir(m_run.path()).mkdir(QStringLiteral("pcscd"))) {
            m_why = QStringLiteral("cannot make a folder in %1").arg(QDir::tempPath());
            return;
        }
        // A Unix socket address must hold the path plus its terminating NUL within sun_path, hence
        // the >= test.
        if (QFile::encodeName(socketPath()).size() >= qsizetype(sizeof(sockaddr_un::sun_path))) {
            m_why = QStringLiteral("the socket path %1 is too long").arg(socketPath());
            return;
        }
        // Root makes a mount namespace; anyone else (or a root without the right
        // to) a user namespace with one.
        QList<QStringList> ways;
        if (::geteuid() == 0)
            ways << QStringList{QStringLiteral("--mount")};
        ways << QStringList{QStringLiteral("--user"), QStringLiteral("--map-root-user"),
                            QStringLiteral("--mount")};
        // Each way is tested by running true inside it, and the first that exits with 0 is kept.
        // Each later failure overwrites m_why, so the reason reported is the last one.
        for (const QStringList &way : std::as_const(ways)) {
            QProcess probe;
            probe.setProcessChannelMode(QProcess::MergedChannels);
            probe.start(QStringLiteral("unshare"), wrap(way, {QStringLiteral("true")}));
            // A probe that hangs for ten seconds is killed, and the next way is tried.
            if (!probe.waitForFinished(10000)) {
                m_why = QStringLiteral("unshare: ") + probe.errorString();
                probe.kill();
                probe.waitForFinished(5000);
                continue;
            }
            if (probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0) {
                m_namespace = way;
                // Set before any PC/SC client call in the process, so the library connects to the
                // private socket rather than the machine's.
                qputenv("PCSCLITE_CSOCK_NAME", QFile::encodeName(socketPath()));
                return;
            }
            m_why = QString::fromLocal8Bit(probe.readAll()).trimmed();
        }
    }

    bool usable() const { return !m_namespace.isEmpty(); }
    QString why() const { return m_why; }
    QString socketPath() const { return m_run.filePath(QStringLiteral("pcscd/pcscd.comm")); }
    // The arguments of unshare that run the command in the namespace.
    QStringList arguments(const QStringList &command) const { return wrap(m_namespace, command); }

private:
    // Example: way {"--mount"} with command {"pcscd", "--foreground"} gives --mount --propagation
    // private sh -c <script> <run folder> pcscd --foreground. sh takes the run folder as $0 and
    // the command as "$@". Private propagation keeps the bind mount out of the machine's
    // namespace.
    QStringList wrap(const QStringList &way, const QStringList &command) const {
        QStringList arguments = way;
        arguments << QStringLiteral("--propagation") << QStringLiteral("private")
                  << QStringLiteral("sh") << QStringLiteral("-c") << QLatin1String(kOverRun)
                  << m_run.path();
        return arguments + command;
    }

    // The folder is removed when the function-local static is destroyed at process exit.
    QTemporaryDir m_run;
    QStringList m_namespace; // empty: not usable
    QString m_why;
};

// Built on first use, so the namespace probe and PCSCLITE_CSOCK_NAME are settled once, by
// whichever harness asks first.
PrivateService &privateService() {
    static PrivateService service;
    return service;
}

// A TCP port that is free together with the next one: the driver listens on both,
// for its two virtual readers, on every address. 0 when none is found.
quint16 freePortPair() {
    // Binding to port 0 lets the kernel pick a free port, and getsockname reads back which one it
    // picked.
    auto bindTo = [](quint16 port, quint16 *bound) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            ::close(fd);
            return -1;
        }
        *bound = ntohs(address.sin_port);
        return fd;
    };
    // The kernel's pick guarantees only the first port, so the next port is tried while the first
    // is still bound; up to 100 picks are made. Failing to make a socket at all ends the search at
    // once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        quint16 first = 0;
        quint16 second = 0;
        const int firstFd = bindTo(0, &first);
        if (firstFd < 0)
            return 0;
        // Port 65535 has no next port, and adding one to a quint16 would wrap to 0.
        const int secondFd = first < 65535 ? bindTo(quint16(first + 1), &second) : -1;
        ::close(firstFd);
        if (secondFd >= 0) {
            ::close(secondFd);
            return first;
        }
    }
    return 0;
}

} // namespace

PcscdHarness::PcscdHarness() = default;

// A held descriptor means the lock is already this object's. The lock lasts as long as m_lockFd
// stays open, which is until the destructor.
bool PcscdHarness::takeLock() {
    if (m_lockFd >= 0)
        return true;
    // Created if missing, asking for mode 0666 so other users can open it too.
    m_lockFd = ::open(kLockFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (m_lockFd < 0) // another user's: flock needs no more than reading
        m_lockFd = ::open(kLockFile, O_RDONLY | O_CLOEXEC);
    if (m_lockFd < 0) {
        m_error = QStringLiteral("cannot open %1").arg(QLatin1String(kLockFile));
        return false;
    }
    // Polled without blocking every 200 ms for up to 240000 ms; on timeout the descriptor is
    // closed, so a later call starts over.
    const QDeadlineTimer deadline(240000);
    while (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        if (deadline.hasExpired()) {
            ::close(m_lockFd);
            m_lockFd = -1;
            m_error = QStringLiteral("another run has kept the virtual reader for four minutes");
            return false;
        }
        QThread::msleep(200);
    }
    return true;
}

// Stopping before releasing the lock keeps another run from taking the reader while this pcscd
// still runs.
PcscdHarness::~PcscdHarness() {
    stop();
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

// Tries the usual driver location, then the LIBPATH line of the system's vpcd reader
// configuration; an empty string means neither names an existing file.
QString PcscdHarness::driverPath() {
    const QString standard = QStringLiteral("/usr/lib/pcsc/drivers/serial/libifdvpcd.so");
    if (QFileInfo::exists(standard))
        return standard;
    QFile conf(QStringLiteral("/etc/reader.conf.d/vpcd"));
    if (conf.open(QIODevice::ReadOnly)) {
        // MultilineOption lets ^ match at every line start, so the LIBPATH line is found anywhere
        // in the file.
        static const QRegularExpression libPath(QStringLiteral("^\\s*LIBPATH\\s+(\\S+)"),
                                                QRegularExpression::MultilineOption);
        const auto match = libPath.match(QString::fromLatin1(conf.readAll()));
        if (match.hasMatch() && QFileInfo::exists(match.captured(1)))
            return match.captured(1);
    }
    return {};
}

bool PcscdHarness::prepare() {
    // A non-zero m_port marks a choice already made: a private harness needs nothing more, and a
    // shared one retakes the lock, which does nothing while it is held.
    if (m_port != 0)
        return m_private || takeLock();
    const PrivateService &service = privateService();
    m_private = service.usable();
    if (!m_private) {
        qInfo("pcscd: the machine's service, shared under a lock (no private one: %s)",
              qPrintable(service.why()));
        if (!takeLock())
            return false;
        m_port = kSharedCardPort;
        return true;
    }
    // The private pcscd gets its own free port pair, so parallel private runs do not collide.
    m_port = freePortPair();
    if (m_port == 0) {
        m_error = QStringLiteral("no free TCP port for the virtual reader");
        return false;
    }
    qInfo("pcscd: a private one on %s, the virtual reader on port %u",
          qPrintable(service.socketPath()), unsigned(m_port));
    return true;
}

QString PcscdHarness::socketPath() const {
    return m_private ? privateService().socketPath() : QString();
}

bool PcscdHarness::start(int timeoutMs) {
    // A second start launches nothing; it succeeds only if the first one found the reader.
    if (m_process)
        return !m_reader.isEmpty();
    m_error.clear();
    if (!prepare())
        return false;

    // In shared mode no pcscd is started if one already answers. Any result other than
    // SCARD_E_NO_SERVICE, including no readers, counts as an answer. A private harness always
    // launches its own.
    if (!m_private) {
        LONG result = SCARD_S_SUCCESS;
        listReaders(&result);
        if (result != SCARD_E_NO_SERVICE)
            return waitForReader(timeoutMs); // a pcscd runs already (or starts on demand)
    }
    return launch(true) && waitForReader(timeoutMs);
}

bool PcscdHarness::startWithoutReader(int timeoutMs) {
    if (m_process) {
        m_error = QStringLiteral("the pcscd of this harness runs already");
        return false;
    }
    m_error.clear();
    if (!prepare())
        return false;
    LONG result = SCARD_S_SUCCESS;
    listReaders(&result);
    // The readerless service must be the one this call launches, so a service that already answers
    // is refused.
    if (result != SCARD_E_NO_SERVICE) {
        m_error = QStringLiteral("a pcscd runs already");
        return false;
    }
    if (!launch(false))
        return false;
    // Any answer other than SCARD_E_NO_SERVICE, such as no readers, is success. An ended process
    // or the deadline stops the wait, and stop then cleans up.
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        listReaders(&result);
        if (result != SCARD_E_NO_SERVICE)
            return true;
        if (m_process->state() == QProcess::NotRunning || deadline.hasExpired())
            break;
        QThread::msleep(50);
    }
    m_error = QStringLiteral("pcscd without readers did not answer: ") +
              QString::fromLocal8Bit(m_process->readAll()).trimmed();
    stop();
    return false;
}

bool PcscdHarness::launch(bool withReader) {
    const QString driver = driverPath();
    // Without a reader no driver is needed, and the configuration folder stays empty.
    if (withReader && driver.isEmpty()) {
        m_error = QStringLiteral("the virtual reader driver is missing (vsmartcard-vpcd; "
                                 "scripts/setup installs it)");
        return false;
    }
    // A fresh folder per launch, deleted by stop.
    m_config = std::make_unique<QTemporaryDir>();
    if (!m_config->isValid()) {
        m_error = QStringLiteral("cannot make a reader configuration folder");
        return false;
    }
    if (withReader) {
        QFile conf(m_config->filePath(QStringLiteral("vpcd")));
        if (!conf.open(QIODevice::WriteOnly)) {
            m_error = QStringLiteral("cannot write a reader configuration");
            return false;
        }
        // With port 35963 the device name and the channel id both read 0x8c7b, since arg with base
        // 16 writes lower-case hex without padding.
        conf.write(QStringLiteral("FRIENDLYNAME \"Virtual PCD\"\n"
                                  "DEVICENAME /dev/null:0x%1\n"
                                  "LIBPATH %2\n"
                                  "CHANNELID 0x%1\n")
                       .arg(m_port, 0, 16)
                       .arg(driver)
                       .toLatin1());
    }

    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // The service ends with the test process, even when that one dies.
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    const QStringList pcscd{QStringLiteral("pcscd"), QStringLiteral("--foreground"),
                            QStringLiteral("--config"), m_config->path()};
    // The private mode runs pcscd inside the namespace through unshare; the shared mode runs it
    // directly, where it becomes the machine's service.
    if (m_private)
        m_process->start(QStringLiteral("unshare"), privateService().arguments(pcscd));
    else
        m_process->start(pcscd.first(), pcscd.mid(1));
    // A null m_process means no pcscd of this harness runs, and start and stop rely on that.
    if (!m_process->waitForStarted(5000)) {
        m_error = QStringLiteral("cannot start pcscd: ") + m_process->errorString();
        m_process.reset();
        return false;
    }
    return true;
}

// Polls every 50 ms and keeps the first reader name with the virtual prefix. m_process is null
// when start found a service already running, so only a launched pcscd is checked for having
// ended.
bool PcscdHarness::waitForReader(int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    LONG result = SCARD_S_SUCCESS;
    for (;;) {
        for (const QString &name : listReaders(&result)) {
            if (name.startsWith(QLatin1String(kVirtualReaderPrefix))) {
                m_reader = name;
                return true;
            }
        }
        if (m_process && m_process->state() == QProcess::NotRunning) {
            m_error = QStringLiteral("pcscd ended: ") +
                      QString::fromLocal8Bit(m_process->readAll()).trimmed();
            m_process.reset();
            return false;
        }
        if (deadline.hasExpired())
            break;
        QThread::msleep(50);
    }
    // The last result picks the message: a service that answered without the virtual reader points
    // at the driver, and anything else names the PC/SC error.
    m_error = result == SCARD_S_SUCCESS || result == SCARD_E_NO_READERS_AVAILABLE
                  ? QStringLiteral("pcscd runs without the virtual reader (is vsmartcard-vpcd "
                                   "installed and configured in /etc/reader.conf.d?)")
                  : QStringLiteral("no smart-card service: ") +
                        QString::fromLatin1(pcsc_stringify_error(result));
    if (m_private && result == SCARD_E_NO_SERVICE)
        m_error += QStringLiteral(" (on %1; did something in this process use PC/SC before "
                                  "the harness started? The client library keeps the first "
                                  "socket it was given)")
                       .arg(socketPath());
    return false;
}

// Sends SIGTERM first, then SIGKILL after ten seconds. The lock stays held, so a shared harness
// keeps the reader across stop and start.
void PcscdHarness::stop() {
    if (!m_process)
        return;
    m_process->terminate();
    if (!m_process->waitForFinished(10000)) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    m_process.reset();
    m_config.reset();
    m_reader.clear();
}

// Starting from SCARD_STATE_UNAWARE makes the first call report the current state at once. After
// that the reported state becomes the known one, so each call blocks until a change or until the
// remaining time runs out.
bool waitForCard(const QString &reader, bool present, int timeoutMs) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return false;
    // Kept alive for the whole loop, because szReader points into it.
    const QByteArray name = reader.toLatin1();
    SCARD_READERSTATE state{};
    state.szReader = name.constData();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const QDeadlineTimer deadline(timeoutMs);
    bool reached = false;
    for (;;) {
        const qint64 left = deadline.remainingTime();
        const LONG rc =
            SCardGetStatusChange(context, static_cast<DWORD>(qMax<qint64>(left, 0)), &state, 1);
        if (rc == SCARD_S_SUCCESS) {
            const bool isPresent = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
            if (isPresent == present) {
                reached = true;
                break;
            }
            state.dwCurrentState = state.dwEventState;
        } else if (rc != SCARD_E_TIMEOUT) {
            // Errors other than a timeout are retried after 50 ms instead of in a tight loop.
            QThread::msleep(50);
        }
        if (deadline.hasExpired())
            break;
    }
    SCardReleaseContext(context);
    return reached;
}

} // namespace tolvane::testing
