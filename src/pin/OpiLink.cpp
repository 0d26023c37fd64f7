#include "pin/OpiLink.h"

#include "core/Error.h"
#include "pin/OpiMessages.h"

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QtEndian>

#include <cstring>

#ifndef Q_OS_WIN
#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace tolvane::opi {

// ---- Waiter ----

bool Waiter::until(const std::function<bool()> &done, QDeadlineTimer deadline) {
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QEventLoop loop;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        const qint64 left = deadline.remainingTime();
        // A second at most, so that a wake that came just before the loop began is
        // never waited out for long.
        limit.start(static_cast<int>(left < 0 || left > 1000 ? 1000 : left));
        m_loops << &loop;
        loop.exec();
        m_loops.removeOne(&loop);
    }
    return true;
}

void Waiter::wake() {
    for (QEventLoop *loop : std::as_const(m_loops))
        loop->quit();
}

// ---- FramedLink ----

namespace {

QString socketFailure(const QAbstractSocket &socket, const QString &where) {
    switch (socket.error()) {
    case QAbstractSocket::RemoteHostClosedError:
        return QStringLiteral("%1 heeft de verbinding verbroken").arg(where);
    case QAbstractSocket::NetworkError:
        return QStringLiteral("de verbinding met %1 is weggevallen").arg(where);
    case QAbstractSocket::SocketTimeoutError:
        return QStringLiteral("de verbinding met %1 antwoordt niet meer").arg(where);
    default:
        return QStringLiteral("de verbinding met %1 is mislukt (netwerkfout %2)")
            .arg(where)
            .arg(static_cast<int>(socket.error()));
    }
}

} // namespace

FramedLink::FramedLink(std::unique_ptr<QIODevice> device, QString where, quint32 maxMessageSize)
    : m_device(std::move(device)), m_where(std::move(where)), m_maxMessageSize(maxMessageSize) {
    m_partial.setSingleShot(true);
    connect(&m_partial, &QTimer::timeout, this,
            [this] { breakOff(QStringLiteral("%1 maakte een bericht niet af").arg(m_where)); });
    connect(m_device.get(), &QIODevice::readyRead, this, &FramedLink::readAvailable);
    connect(m_device.get(), &QIODevice::bytesWritten, this, &FramedLink::activity);
    // A serial line says in its error string why it ended; other devices' own
    // texts are not the cashier's language, so their end is said here.
    const bool line = qobject_cast<SerialDevice *>(m_device.get()) != nullptr;
    connect(m_device.get(), &QIODevice::readChannelFinished, this, [this, line] {
        readAvailable();
        breakOff(line ? m_device->errorString()
                      : QStringLiteral("%1 heeft de verbinding verbroken").arg(m_where));
    });
    if (auto *socket = qobject_cast<QAbstractSocket *>(m_device.get())) {
        connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket] {
            readAvailable();
            breakOff(socketFailure(*socket, m_where));
        });
        connect(socket, &QAbstractSocket::disconnected, this, [this] {
            readAvailable();
            breakOff(QStringLiteral("%1 heeft de verbinding verbroken").arg(m_where));
        });
    }
    if (m_device->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &FramedLink::readAvailable, Qt::QueuedConnection);
}

FramedLink::~FramedLink() {
    m_device->disconnect(this);
}

void FramedLink::setPartialLimit(int ms) {
    m_partial.setInterval(ms);
}

void FramedLink::send(const QByteArray &message) {
    if (isBroken())
        return;
    const QByteArray bytes = frame(message);
    const qint64 written = m_device->write(bytes);
    if (written > 0)
        m_anySent = true;
    if (written != bytes.size())
        breakOff(QStringLiteral("het bericht aan %1 kon niet worden verstuurd").arg(m_where));
}

bool FramedLink::allSent() const {
    return m_device->bytesToWrite() == 0;
}

std::optional<QByteArray> FramedLink::take() {
    if (m_messages.isEmpty())
        return std::nullopt;
    return m_messages.takeFirst();
}

void FramedLink::close() {
    m_partial.stop();
    m_device->disconnect(this);
    m_device->close();
}

void FramedLink::readAvailable() {
    if (isBroken())
        return;
    m_in += m_device->readAll();
    while (m_in.size() >= 4) {
        const quint32 size = qFromBigEndian<quint32>(m_in.constData());
        if (size == 0) {
            breakOff(QStringLiteral("%1 stuurde een leeg bericht").arg(m_where), true);
            return;
        }
        if (size > m_maxMessageSize) {
            breakOff(QStringLiteral("%1 stuurde een bericht van %2 bytes; er worden er hoogstens "
                                    "%3 aangenomen")
                         .arg(m_where)
                         .arg(size)
                         .arg(m_maxMessageSize),
                     true);
            return;
        }
        if (m_in.size() < qsizetype(size) + 4)
            break;
        m_messages << m_in.mid(4, size);
        m_in.remove(0, size + 4);
    }
    if (m_in.isEmpty())
        m_partial.stop();
    else if (!m_partial.isActive() && m_partial.interval() > 0)
        m_partial.start();
    emit activity();
}

void FramedLink::breakOff(const QString &why, bool garbage) {
    if (isBroken())
        return;
    m_failure = why;
    m_garbage = garbage;
    m_partial.stop();
    m_in.clear();
    emit activity();
}

// ---- SerialDevice ----

SerialDevice::SerialDevice(QString path) : m_path(std::move(path)) {}

SerialDevice::~SerialDevice() {
    SerialDevice::close();
}

qint64 SerialDevice::bytesAvailable() const {
    return m_in.size() + QIODevice::bytesAvailable();
}

qint64 SerialDevice::readData(char *data, qint64 maxSize) {
    const qint64 n = std::min<qint64>(maxSize, m_in.size());
    std::memcpy(data, m_in.constData(), static_cast<size_t>(n));
    m_in.remove(0, n);
    return n;
}

#ifdef Q_OS_WIN

void SerialDevice::openLine() {
    throw Error(QStringLiteral("Een betaalautomaat aan een COM-poort wordt op dit systeem niet "
                               "ondersteund"));
}
void SerialDevice::close() {
    QIODevice::close();
}
qint64 SerialDevice::writeData(const char *, qint64) {
    return -1;
}
void SerialDevice::readLine() {}
void SerialDevice::writeLine() {}
void SerialDevice::hangUp(const QString &) {}

#else

namespace {

// The common failures of a line in words; others by their number.
QString lineFailure(int error) {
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
    mode.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&mode, B115200);
    cfsetospeed(&mode, B115200);
    if (tcsetattr(m_fd, TCSANOW, &mode) != 0) {
        const int error = errno;
        ::close(m_fd);
        m_fd = -1;
        throw Error(where.arg(m_path, lineFailure(error)));
    }
    tcflush(m_fd, TCIOFLUSH);
    m_reader = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_reader, &QSocketNotifier::activated, this, &SerialDevice::readLine);
    m_writer = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    m_writer->setEnabled(false);
    connect(m_writer, &QSocketNotifier::activated, this, &SerialDevice::writeLine);
    QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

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

qint64 SerialDevice::writeData(const char *data, qint64 size) {
    if (m_fd < 0)
        return -1;
    m_out.append(data, size);
    m_writer->setEnabled(true);
    return size;
}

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

void SerialDevice::readLine() {
    char buffer[4096];
    bool any = false;
    for (;;) {
        const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            break;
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

void SerialDevice::hangUp(const QString &why) {
    if (m_reader)
        m_reader->setEnabled(false);
    if (m_writer)
        m_writer->setEnabled(false);
    setErrorString(QStringLiteral("de lijn %1 is weggevallen: %2").arg(m_path, why));
    emit readChannelFinished();
}

#endif

} // namespace tolvane::opi
