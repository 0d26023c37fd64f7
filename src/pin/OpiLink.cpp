/*
 * Splits a device's byte stream into length-prefixed messages and frames outgoing ones.
 * readAvailable appends incoming bytes to m_in, moves each complete message to m_messages for
 * take(), and emits activity. The first failure is recorded by breakOff, which makes isBroken()
 * true, stops reading and keeps the messages that were already complete. A single-shot timer
 * breaks the link when a started message stays incomplete. SerialDevice serves its reads from its
 * own buffer m_in, which its platform files fill.
 */
#include "pin/OpiLink.h"

#include "core/Error.h"
#include "pin/OpiMessages.h"

#include <QAbstractSocket>
#include <QtEndian>

#include <cstring>

namespace tolvane::opi {

// ---- FramedLink ----

namespace {

// Known socket errors get their own sentence for the cashier. Any other error is named by its
// numeric QAbstractSocket error code.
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
    // The timer is started when unread bytes are left over and stopped when the buffer empties. It
    // fires at most once per start.
    m_partial.setSingleShot(true);
    connect(&m_partial, &QTimer::timeout, this,
            [this] { breakOff(QStringLiteral("%1 maakte een bericht niet af").arg(m_where)); });
    connect(m_device.get(), &QIODevice::readyRead, this, &FramedLink::readAvailable);
    // Forwarding bytesWritten lets waiters see allSent() and anySent() change.
    connect(m_device.get(), &QIODevice::bytesWritten, this, &FramedLink::activity);
    // A serial line says in its error string why it ended; other devices' own
    // texts are not the cashier's language, so their end is said here.
    const bool line = qobject_cast<SerialDevice *>(m_device.get()) != nullptr;
    // Bytes still waiting are read before the break, so complete messages that arrived just before
    // the end can still be taken.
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
    // Bytes already buffered before readyRead was connected would raise no new signal. The queued
    // call reads them once control returns to the event loop, after the caller has had a chance to
    // connect to activity.
    if (m_device->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &FramedLink::readAvailable, Qt::QueuedConnection);
}

FramedLink::~FramedLink() {
    // Disconnecting here keeps signals the device emits while it is being destroyed from reaching
    // this half-destroyed link.
    m_device->disconnect(this);
}

void FramedLink::setPartialLimit(int ms) {
    m_partial.setInterval(ms);
}

// On a broken link the message is dropped. A short write breaks the link, but a partial one still
// sets m_anySent, because the peer may have received the start.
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

// close does not mark the link broken. It disconnects first, so the device's own close signals
// cannot call breakOff.
void FramedLink::close() {
    m_partial.stop();
    m_device->disconnect(this);
    m_device->close();
}

void FramedLink::readAvailable() {
    if (isBroken())
        return;
    m_in += m_device->readAll();
    // For example, the bytes 00 00 00 0A followed by six more give size 10. That needs 14 bytes in
    // m_in, so the loop waits for more.
    while (m_in.size() >= 4) {
        const quint32 size = qFromBigEndian<quint32>(m_in.constData());
        if (size == 0) {
            breakOff(QStringLiteral("%1 stuurde een leeg bericht").arg(m_where), true);
            return;
        }
        // The length is checked before waiting for the body, so a huge announced size is refused
        // without buffering it.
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
    // The timer is not restarted while it runs, so it measures from when bytes were first left
    // over unread. An interval of 0 means no limit.
    if (m_in.isEmpty())
        m_partial.stop();
    else if (!m_partial.isActive() && m_partial.interval() > 0)
        m_partial.start();
    // activity is emitted after every read, even one that completed no message.
    emit activity();
}

// Only the first failure counts, and later calls do nothing. The leftover partial bytes are
// discarded, while messages in m_messages stay takeable.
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

qint64 SerialDevice::bytesAvailable() const {
    // The count is this device's own buffer plus whatever QIODevice has buffered on top of it.
    return m_in.size() + QIODevice::bytesAvailable();
}

// Hands out at most maxSize bytes from the front of m_in and removes them.
qint64 SerialDevice::readData(char *data, qint64 maxSize) {
    const qint64 n = std::min<qint64>(maxSize, m_in.size());
    std::memcpy(data, m_in.constData(), static_cast<size_t>(n));
    m_in.remove(0, n);
    return n;
}

} // namespace tolvane::opi
