#include "pcscd/PcscdHarness.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <winscard.h>

namespace tolvane::testing {

namespace {

const char kVirtualReaderPrefix[] = "Virtual PCD";

// The reader names the service lists, or an empty list with *result set.
QStringList listReaders(LONG *result) {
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
    for (const char *name = buffer; name < buffer + length && *name; name += strlen(name) + 1)
        names << QString::fromLatin1(name);
    return names;
}

// Shared with tests/support/pcscd/pcscd-harness: one run at a time, machine-wide,
// has the virtual reader.
const char kLockFile[] = "/tmp/tolvane-virtual-reader.lock";

} // namespace

PcscdHarness::PcscdHarness() = default;

bool PcscdHarness::takeLock() {
    if (m_lockFd >= 0)
        return true;
    m_lockFd = ::open(kLockFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (m_lockFd < 0) {
        m_error = QStringLiteral("cannot open %1").arg(QLatin1String(kLockFile));
        return false;
    }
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

PcscdHarness::~PcscdHarness() {
    stop();
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

QString PcscdHarness::driverPath() {
    const QString standard = QStringLiteral("/usr/lib/pcsc/drivers/serial/libifdvpcd.so");
    if (QFileInfo::exists(standard))
        return standard;
    QFile conf(QStringLiteral("/etc/reader.conf.d/vpcd"));
    if (conf.open(QIODevice::ReadOnly)) {
        static const QRegularExpression libPath(QStringLiteral("^\\s*LIBPATH\\s+(\\S+)"),
                                                QRegularExpression::MultilineOption);
        const auto match = libPath.match(QString::fromLatin1(conf.readAll()));
        if (match.hasMatch() && QFileInfo::exists(match.captured(1)))
            return match.captured(1);
    }
    return {};
}

bool PcscdHarness::start(int timeoutMs) {
    if (m_process)
        return !m_reader.isEmpty();
    m_error.clear();
    if (!takeLock())
        return false;

    LONG result = SCARD_S_SUCCESS;
    listReaders(&result);
    if (result != SCARD_E_NO_SERVICE)
        return waitForReader(timeoutMs); // a pcscd runs already (or starts on demand)
    return launch(true) && waitForReader(timeoutMs);
}

bool PcscdHarness::startWithoutReader(int timeoutMs) {
    if (m_process) {
        m_error = QStringLiteral("the pcscd of this harness runs already");
        return false;
    }
    m_error.clear();
    if (!takeLock())
        return false;
    LONG result = SCARD_S_SUCCESS;
    listReaders(&result);
    if (result != SCARD_E_NO_SERVICE) {
        m_error = QStringLiteral("a pcscd runs already");
        return false;
    }
    if (!launch(false))
        return false;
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
    if (withReader && driver.isEmpty()) {
        m_error = QStringLiteral("the virtual reader driver is missing (vsmartcard-vpcd; "
                                 "scripts/setup installs it)");
        return false;
    }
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
        conf.write(QStringLiteral("FRIENDLYNAME \"Virtual PCD\"\n"
                                  "DEVICENAME /dev/null:0x%1\n"
                                  "LIBPATH %2\n"
                                  "CHANNELID 0x%1\n")
                       .arg(cardPort(), 0, 16)
                       .arg(driver)
                       .toLatin1());
    }

    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // The service ends with the test process, even when that one dies.
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_process->start(QStringLiteral("pcscd"), {QStringLiteral("--foreground"),
                                               QStringLiteral("--config"), m_config->path()});
    if (!m_process->waitForStarted(5000)) {
        m_error = QStringLiteral("cannot start pcscd: ") + m_process->errorString();
        m_process.reset();
        return false;
    }
    return true;
}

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
    m_error = result == SCARD_S_SUCCESS || result == SCARD_E_NO_READERS_AVAILABLE
                  ? QStringLiteral("pcscd runs without the virtual reader (is vsmartcard-vpcd "
                                   "installed and configured in /etc/reader.conf.d?)")
                  : QStringLiteral("no smart-card service: ") +
                        QString::fromLatin1(pcsc_stringify_error(result));
    return false;
}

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

bool waitForCard(const QString &reader, bool present, int timeoutMs) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return false;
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
            QThread::msleep(50);
        }
        if (deadline.hasExpired())
            break;
    }
    SCardReleaseContext(context);
    return reached;
}

} // namespace tolvane::testing
