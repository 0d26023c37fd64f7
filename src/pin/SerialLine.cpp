/*
 * Gives a blocking serial line for an opi::Channel. On Unix the device is opened non-blocking in
 * raw mode at 115200 baud, and poll() does all the waiting: send() is bounded by one write
 * deadline for the whole message, while receive() waits without a time limit until it has the
 * requested number of bytes or the line hangs up. On Windows the constructor always throws, so
 * send() and receive() are never reached there. Failures are thrown as tolvane::Error.
 */
#include "pin/SerialLine.h"

#include "core/Error.h"

#include <QDeadlineTimer>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace tolvane {

#ifdef Q_OS_WIN

SerialLine::SerialLine(const QString &device, int writeTimeoutMs)
    : m_device(device), m_writeTimeoutMs(writeTimeoutMs) {
    throw Error(QStringLiteral("Serial PIN terminals are not supported on this platform"));
}
SerialLine::~SerialLine() = default;
void SerialLine::send(const QByteArray &) {}
QByteArray SerialLine::receive(qsizetype) {
    return {};
}

#else

namespace {

// The system's own text for errno is added after the action that failed.
Error lineError(const QString &device, const char *what, int error) {
    return Error(QStringLiteral("PIN terminal line %1: %2: %3")
                     .arg(device, QLatin1String(what), QString::fromLocal8Bit(strerror(error))));
}

Error hungUp(const QString &device) {
    return Error(
        QStringLiteral("PIN terminal line %1 closed before the terminal answered").arg(device));
}

} // namespace

SerialLine::SerialLine(const QString &device, int writeTimeoutMs)
    : m_device(device), m_writeTimeoutMs(writeTimeoutMs) {
    m_fd = ::open(device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0)
        throw lineError(device, "cannot open", errno);
    termios mode{};
    if (tcgetattr(m_fd, &mode) != 0) {
        const int error = errno;
        ::close(m_fd);
        // The descriptor is closed here because a constructor that throws never runs its
        // destructor.
        throw lineError(device, "not a serial line", error);
    }
    cfmakeraw(&mode);
    mode.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&mode, B115200);
    cfsetospeed(&mode, B115200);
    if (tcsetattr(m_fd, TCSANOW, &mode) != 0) {
        const int error = errno;
        ::close(m_fd);
        throw lineError(device, "cannot set raw mode", error);
    }
    tcflush(m_fd, TCIOFLUSH);
}

SerialLine::~SerialLine() {
    if (m_fd >= 0)
        ::close(m_fd);
}

void SerialLine::send(const QByteArray &bytes) {
    // One deadline covers the whole message, not each piece of it. For example, with a limit of
    // 10000 ms, if the first piece goes out after 4000 ms the next poll() waits at most 6000 ms.
    const QDeadlineTimer deadline(m_writeTimeoutMs);
    qsizetype done = 0;
    while (done < bytes.size()) {
        pollfd wait{m_fd, POLLOUT, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(deadline.remainingTime()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            throw lineError(m_device, "cannot wait", errno);
        if (ready == 0)
            throw Error(
                QStringLiteral("PIN terminal line %1 does not take the request").arg(m_device));
        // A line that has hung up or failed is detected before write() is tried.
        if (wait.revents & (POLLHUP | POLLERR | POLLNVAL))
            throw hungUp(m_device);
        const ssize_t written =
            ::write(m_fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        // EAGAIN goes back to poll(), which waits for room within the same deadline.
        if (written < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (written < 0)
            throw lineError(m_device, "cannot write", errno);
        done += written;
    }
}

QByteArray SerialLine::receive(qsizetype size) {
    QByteArray bytes;
    bytes.reserve(size);
    char buffer[4096];
    // A size of 0 returns an empty array at once.
    while (bytes.size() < size) {
        pollfd wait{m_fd, POLLIN, 0};
        // There is no time limit: only arriving bytes or a hang-up end the wait.
        const int ready = ::poll(&wait, 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            throw lineError(m_device, "cannot wait", errno);
        // When both POLLIN and POLLHUP are set, the waiting bytes are still read first.
        if (!(wait.revents & POLLIN))
            throw hungUp(m_device);
        // Each read asks for no more than the bytes still missing, so bytes beyond size stay on
        // the line for the next call. For example, with size 10, if 4 bytes arrive and then 6, two
        // reads return exactly 10.
        const size_t want = std::min(sizeof buffer, static_cast<size_t>(size - bytes.size()));
        const ssize_t got = ::read(m_fd, buffer, want);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // EIO, like an end of file, is how a vanished device or the closed other end of a
        // pseudo-terminal shows up.
        if (got < 0 && errno == EIO)
            throw hungUp(m_device);
        if (got < 0)
            throw lineError(m_device, "cannot read", errno);
        if (got == 0)
            throw hungUp(m_device);
        bytes.append(buffer, got);
    }
    return bytes;
}

#endif

} // namespace tolvane
