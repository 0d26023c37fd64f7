// The serial line on Linux and other Unix systems: the device in raw mode, read
// and written as its descriptor becomes ready.

#include "core/Error.h"
#include "pin/OpiLink.h"

#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace tolvane::opi {

// Only the path is stored here; nothing is opened until openLine().
SerialDevice::SerialDevice(QString path) : m_path(std::move(path)) {}

SerialDevice::~SerialDevice() {
    SerialDevice::close();
}

namespace {

// The common failures of a line in words; others by their number.
QString lineFailure(int error) {
    // ENOTTY and EINVAL share one text, so a device that is not a terminal is reported in the same
    // way, whichever of the two the system gives.
    switch (error) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
        return QStringLiteral("het apparaat bestaat niet");
    case EACCES:
    case EPERM:
        return QStringLiteral("geen toegang (is de gebruiker lid van de groep dialout?)");
    case EBUSY:
        return QStringLiteral("het apparaat is in gebruik");
    case ENOTTY:
    case EINVAL:
        return QStringLiteral("het is geen seriële lijn");
    case EIO:
        return QStringLiteral("de lijn is verbroken");
    default:
        return QStringLiteral("systeemfout %1").arg(error);
    }
}

} // namespace

void SerialDevice::openLine() {
    const QString where = QStringLiteral("De betaalautomaat op %1 kan niet worden geopend: %2");
    // The descriptor is non-blocking, so the notifiers decide when reading and writing happen and
    // the event loop never stalls on the line.
    m_fd = ::open(m_path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0)
        throw Error(where.arg(m_path, lineFailure(errno)));
    termios mode{};
    if (tcgetattr(m_fd, &mode) != 0) {
        const int error = errno;
        ::close(m_fd);
        m_fd = -1;
        throw Error(where.arg(m_path, lineFailure(error == EINVAL ? ENOTTY : error)));
    }
    cfmakeraw(&mode);
    // cfmakeraw turns off all processing of the bytes. CLOCAL makes the line ignore the modem
    // control lines, and CREAD switches the receiver on.
    mode.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&mode, B115200);
    cfsetospeed(&mode, B115200);
    if (tcsetattr(m_fd, TCSANOW, &mode) != 0) {
        const int error = errno;
        ::close(m_fd);
        m_fd = -1;
        throw Error(where.arg(m_path, lineFailure(error)));
    }
    // Bytes left on the line from before it was opened are dropped in both directions.
    tcflush(m_fd, TCIOFLUSH);
    m_reader = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_reader, &QSocketNotifier::activated, this, &SerialDevice::readLine);
    // The write notifier stays disabled until writeData() queues bytes, because a writable
    // descriptor would otherwise fire on every pass of the event loop.
    m_writer = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    m_writer->setEnabled(false);
    connect(m_writer, &QSocketNotifier::activated, this, &SerialDevice::writeLine);
    QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

// The notifiers are deleted before the descriptor is closed. A repeated call does nothing more,
// since the pointers are null and m_fd is -1.
void SerialDevice::close() {
    delete m_reader;
    m_reader = nullptr;
    delete m_writer;
    m_writer = nullptr;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (isOpen())
        QIODevice::close();
}

// The bytes are only queued, and the whole size is reported as taken at once; writeLine() passes
// them to the line once the descriptor is writable.
qint64 SerialDevice::writeData(const char *data, qint64 size) {
    if (m_fd < 0)
        return -1;
    m_out.append(data, size);
    m_writer->setEnabled(true);
    return size;
}

// Writes until the queue is empty or the line stops taking bytes. For example, with 10 bytes
// queued, if write() takes 6 and then gives EAGAIN, 4 stay queued, the notifier stays enabled and
// bytesWritten(6) is emitted.
void SerialDevice::writeLine() {
    qint64 done = 0;
    while (!m_out.isEmpty()) {
        const ssize_t written = ::write(m_fd, m_out.constData(), static_cast<size_t>(m_out.size()));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno == EAGAIN)
            break;
        if (written <= 0) {
            hangUp(lineFailure(errno));
            return;
        }
        m_out.remove(0, written);
        done += written;
    }
    if (m_out.isEmpty())
        m_writer->setEnabled(false);
    if (done > 0)
        emit bytesWritten(done);
}

// Reads in pieces of up to 4096 bytes until EAGAIN, and emits readyRead once per round rather than
// once per piece.
void SerialDevice::readLine() {
    char buffer[4096];
    bool any = false;
    for (;;) {
        const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            break;
        // A return of 0 means the other end has closed, and it is reported with the EIO text.
        // Bytes gathered earlier in the round are announced before the hang-up, so the reader can
        // still take them.
        if (got <= 0) {
            if (any)
                emit readyRead();
            hangUp(got == 0 ? lineFailure(EIO) : lineFailure(errno));
            return;
        }
        m_in.append(buffer, got);
        any = true;
    }
    if (any)
        emit readyRead();
}

// Only the notifiers are disabled; the descriptor stays open until close().
void SerialDevice::hangUp(const QString &why) {
    if (m_reader)
        m_reader->setEnabled(false);
    if (m_writer)
        m_writer->setEnabled(false);
    setErrorString(QStringLiteral("de lijn %1 is weggevallen: %2").arg(m_path, why));
    emit readChannelFinished();
}

} // namespace tolvane::opi
