#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>

class QSocketNotifier;

namespace tolvane::opi {

// Framed messages over one connection or line: 4-byte big-endian length, then the
// message. Reads and writes as events come; every change is signalled by
// activity(). Owns its device.
class FramedLink : public QObject {
    Q_OBJECT
public:
    // where names the peer in messages, e.g. "de betaalautomaat op 10.0.0.9:4100".
    FramedLink(std::unique_ptr<QIODevice> device, QString where, quint32 maxMessageSize);
    ~FramedLink() override;

    const QString &where() const { return m_where; }
    QIODevice &device() const { return *m_device; }

    // A message that has begun to arrive must be complete within this time, or the
    // link breaks (0: no limit).
    void setPartialLimit(int ms);

    // Queues a message for sending.
    void send(const QByteArray &message);
    // Some of a message has been handed over, so the peer may have it.
    bool anySent() const { return m_anySent; }
    // Everything queued has been handed over.
    bool allSent() const;

    // The oldest message received and not yet taken.
    std::optional<QByteArray> take();
    bool hasMessage() const { return !m_messages.isEmpty(); }

    bool isBroken() const { return !m_failure.isEmpty(); }
    // The link broke on something that is no message (empty, or over-long).
    bool brokeOnGarbage() const { return m_garbage; }
    // Why the link broke, in words for the cashier.
    const QString &failure() const { return m_failure; }
    void close();

signals:
    void activity();

private:
    void readAvailable();
    void breakOff(const QString &why, bool garbage = false);

    std::unique_ptr<QIODevice> m_device;
    QString m_where;
    quint32 m_maxMessageSize;
    QByteArray m_in;
    QList<QByteArray> m_messages;
    QTimer m_partial;
    bool m_anySent = false;
    QString m_failure;
    bool m_garbage = false;
};

// A serial device in raw mode (8 data bits, no parity, 115200 baud), read and
// written as events come. Anything already waiting on the line is dropped when it
// opens. A line that hangs up (the device goes away, or the other end of a
// pseudo-terminal closes) ends its reading: readChannelFinished, with the reason
// in errorString(). On Windows a write that the line does not take within a few
// seconds ends it the same way. One file per platform (SerialDevice_unix.cpp,
// SerialDevice_win.cpp).
class SerialDevice : public QIODevice {
    Q_OBJECT
public:
    explicit SerialDevice(QString path);
    ~SerialDevice() override;

    // Opens the line; throws tolvane::Error, in words for the cashier, when it
    // cannot.
    void openLine();

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override { return m_out.size(); }
    void close() override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    void readLine();
    void writeLine();
    void hangUp(const QString &why);

    QString m_path;
    QByteArray m_in;
    QByteArray m_out;
#ifdef Q_OS_WIN
    // The line's handle and its overlapped reads and writes (SerialDevice_win.cpp).
    struct Io;
    std::unique_ptr<Io> m_io;
    void startRead();
    void startWrite();
#else
    int m_fd = -1;
    QSocketNotifier *m_reader = nullptr;
    QSocketNotifier *m_writer = nullptr;
#endif
};

} // namespace tolvane::opi
