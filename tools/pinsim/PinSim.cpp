#include "pinsim/PinSim.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtEndian>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace pinsim {

namespace {

const QString kNamespace = QStringLiteral("http://www.nrf-arts.org/IXRetail/namespace");
constexpr quint32 kMaxRequest = 1024 * 1024;

std::runtime_error systemError(const char *what) {
    return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

QString localName(QStringView name) {
    const qsizetype colon = name.lastIndexOf(QLatin1Char(':'));
    return (colon < 0 ? name : name.mid(colon + 1)).toString();
}

struct Parsed {
    QString kind, requestType, requestId, workstationId, popId, overallResult, currency,
        totalAmount;
};

Parsed parse(const QByteArray &xml) {
    QXmlStreamReader reader(xml);
    reader.setNamespaceProcessing(false);
    Parsed parsed;
    bool inAmount = false;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            const QString name = localName(reader.qualifiedName());
            if (parsed.kind.isEmpty()) {
                parsed.kind = name;
                for (const auto &attribute : reader.attributes()) {
                    const QString key = localName(attribute.qualifiedName());
                    const QString value = attribute.value().toString();
                    if (key == QLatin1String("RequestType"))
                        parsed.requestType = value;
                    else if (key == QLatin1String("RequestID"))
                        parsed.requestId = value;
                    else if (key == QLatin1String("WorkstationID"))
                        parsed.workstationId = value;
                    else if (key == QLatin1String("POPID"))
                        parsed.popId = value;
                    else if (key == QLatin1String("OverallResult"))
                        parsed.overallResult = value;
                }
            } else if (name == QLatin1String("TotalAmount")) {
                inAmount = true;
                parsed.currency = reader.attributes().value(QLatin1String("Currency")).toString();
            }
        } else if (token == QXmlStreamReader::Characters && inAmount) {
            parsed.totalAmount += reader.text();
        } else if (token == QXmlStreamReader::EndElement) {
            inAmount = false;
        }
    }
    if (reader.hasError())
        parsed.kind.clear();
    parsed.totalAmount = parsed.totalAmount.trimmed();
    return parsed;
}

QByteArray frame(const QByteArray &body) {
    QByteArray bytes(4, '\0');
    qToBigEndian(static_cast<quint32>(body.size()), bytes.data());
    return bytes + body;
}

// Writes the root element and its attributes with the chosen prefix.
class Writer {
public:
    explicit Writer(const QString &prefix) : m_writer(&m_xml), m_prefix(prefix) {
        m_writer.writeStartDocument();
        if (m_prefix.isEmpty())
            m_writer.writeDefaultNamespace(kNamespace);
        else
            m_writer.writeNamespace(kNamespace, m_prefix);
    }
    void start(const QString &name) { m_writer.writeStartElement(kNamespace, name); }
    void attribute(const QString &name, const QString &value) {
        m_writer.writeAttribute(name, value);
    }
    void text(const QString &text) { m_writer.writeCharacters(text); }
    void end() { m_writer.writeEndElement(); }
    QByteArray finish() {
        m_writer.writeEndDocument();
        return m_xml;
    }

private:
    QByteArray m_xml;
    QXmlStreamWriter m_writer;
    QString m_prefix;
};

} // namespace

QString answerName(Answer answer) {
    switch (answer) {
    case Answer::Approve:
        return QStringLiteral("approve");
    case Answer::Decline:
        return QStringLiteral("decline");
    case Answer::Garbage:
        return QStringLiteral("garbage");
    case Answer::OverLong:
        return QStringLiteral("overlong");
    case Answer::Drop:
        return QStringLiteral("drop");
    case Answer::Stall:
        return QStringLiteral("stall");
    }
    return {};
}

bool answerFromName(const QString &name, Answer *answer) {
    for (Answer a : {Answer::Approve, Answer::Decline, Answer::Garbage, Answer::OverLong,
                     Answer::Drop, Answer::Stall}) {
        if (answerName(a) == name) {
            *answer = a;
            return true;
        }
    }
    return false;
}

struct PinSim::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Behaviour behaviour;
    QList<Payment> payments;
    int handled = 0;
    std::function<void(const Payment &, const QString &)> onPayment;

    int wake[2] = {-1, -1}; // written to when the simulator stops
    std::atomic<bool> stopping{false};
    int listener = -1;
    int ptyMaster = -1;
    int ptySlave = -1;
    int requestCounter = 0;

    // Waits until fd is ready for events; false when the simulator stops or the
    // time-out (-1: none) passes.
    bool waitFor(int fd, short events, int timeoutMs) const {
        pollfd fds[2] = {{fd, events, 0}, {wake[0], POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(fds, 2, timeoutMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0 || (fds[1].revents & POLLIN))
                return false;
            return true;
        }
    }

    bool readAll(int fd, char *data, size_t size) const {
        size_t done = 0;
        while (done < size) {
            if (!waitFor(fd, POLLIN, -1))
                return false;
            const ssize_t got = ::read(fd, data + done, size - done);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got <= 0)
                return false;
            done += static_cast<size_t>(got);
        }
        return true;
    }

    // Gives up after a few seconds of back-pressure: a pseudo-terminal whose
    // reader has gone only holds a few KB.
    bool writeAll(int fd, const QByteArray &bytes, bool socket) const {
        qsizetype done = 0;
        while (done < bytes.size()) {
            if (!waitFor(fd, POLLOUT, 3000))
                return false;
            const size_t left = static_cast<size_t>(bytes.size() - done);
            const ssize_t put = socket ? ::send(fd, bytes.constData() + done, left, MSG_NOSIGNAL)
                                       : ::write(fd, bytes.constData() + done, left);
            if (put < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (put <= 0)
                return false;
            done += put;
        }
        return true;
    }

    bool readFrame(int fd, QByteArray *body) const {
        char header[4];
        if (!readAll(fd, header, 4))
            return false;
        const quint32 size = qFromBigEndian<quint32>(header);
        if (size == 0 || size > kMaxRequest)
            return false;
        body->resize(size);
        return readAll(fd, body->data(), size);
    }

    void sleepFor(int ms) const {
        if (ms > 0)
            waitFor(wake[0], 0, ms); // only the wake pipe ends it early
    }

    QByteArray deviceRequest(const Parsed &request, const QString &prefix, const QString &id) {
        Writer w(prefix);
        w.start(QStringLiteral("DeviceRequest"));
        w.attribute(QStringLiteral("RequestType"), QStringLiteral("Output"));
        w.attribute(QStringLiteral("ApplicationSender"), QStringLiteral("PINSIM"));
        w.attribute(QStringLiteral("WorkstationID"), request.workstationId);
        w.attribute(QStringLiteral("POPID"), request.popId);
        w.attribute(QStringLiteral("RequestID"), id);
        w.start(QStringLiteral("Output"));
        w.attribute(QStringLiteral("OutDeviceTarget"), QStringLiteral("CashierDisplay"));
        w.start(QStringLiteral("TextLine"));
        w.text(QStringLiteral("Kaart insteken"));
        w.end();
        w.end();
        w.end();
        return w.finish();
    }

    QByteArray response(const Parsed &request, const Behaviour &behaviour) {
        const bool approve = behaviour.answer == Answer::Approve;
        Writer w(behaviour.prefix);
        w.start(QStringLiteral("CardServiceResponse"));
        w.attribute(QStringLiteral("RequestType"), request.requestType);
        w.attribute(QStringLiteral("ApplicationSender"), QStringLiteral("PINSIM"));
        w.attribute(QStringLiteral("WorkstationID"), request.workstationId);
        w.attribute(QStringLiteral("POPID"), request.popId);
        w.attribute(QStringLiteral("RequestID"), request.requestId);
        w.attribute(QStringLiteral("OverallResult"),
                    approve ? QStringLiteral("Success") : QStringLiteral("Failure"));
        w.start(QStringLiteral("Terminal"));
        w.attribute(QStringLiteral("TerminalID"), QStringLiteral("PINSIM01"));
        w.end();
        if (approve) {
            w.start(QStringLiteral("Tender"));
            if (!behaviour.omitAmount) {
                w.start(QStringLiteral("TotalAmount"));
                w.attribute(QStringLiteral("Currency"), QStringLiteral("EUR"));
                w.text(behaviour.paidAmount.isEmpty() ? request.totalAmount : behaviour.paidAmount);
                w.end();
            }
            w.start(QStringLiteral("Authorisation"));
            w.attribute(QStringLiteral("ApprovalCode"), QStringLiteral("123456"));
            w.end();
            w.end();
        }
        w.end();
        return w.finish();
    }

    void record(const Payment &payment, const QString &answer) {
        std::function<void(const Payment &, const QString &)> callback;
        {
            std::lock_guard lock(mutex);
            payments << payment;
            ++handled;
            callback = onPayment;
        }
        changed.notify_all();
        if (callback)
            callback(payment, answer);
    }

    // One request and its answer. Returns false when the line is gone (or was
    // dropped on purpose) and no further request can follow on it.
    bool serveOne(int fd, bool socket) {
        QByteArray body;
        if (!readFrame(fd, &body))
            return false;
        Behaviour behaviour;
        {
            std::lock_guard lock(mutex);
            behaviour = this->behaviour;
        }
        const Parsed request = parse(body);
        Payment payment;
        payment.request = body;
        payment.kind = request.kind;
        payment.requestType = request.requestType;
        payment.requestId = request.requestId;
        payment.currency = request.currency;
        payment.totalAmount = request.totalAmount;

        if (behaviour.deviceRequestFirst) {
            const QString id = QStringLiteral("D%1").arg(++requestCounter);
            payment.deviceRequestSent = true;
            QByteArray answer;
            if (!writeAll(fd, frame(deviceRequest(request, behaviour.prefix, id)), socket) ||
                !readFrame(fd, &answer)) {
                record(payment, QStringLiteral("no device response"));
                return false;
            }
            const Parsed device = parse(answer);
            payment.deviceResponseOk = device.kind == QLatin1String("DeviceResponse") &&
                                       device.overallResult == QLatin1String("Success") &&
                                       device.requestId == id;
        }
        sleepFor(behaviour.delayMs);

        const QString name = answerName(behaviour.answer);
        switch (behaviour.answer) {
        case Answer::Approve:
        case Answer::Decline: {
            const bool sent = writeAll(fd, frame(response(request, behaviour)), socket);
            record(payment, sent ? name : name + QStringLiteral(" (not delivered)"));
            return sent;
        }
        case Answer::Garbage: {
            const bool sent = writeAll(fd, frame("this is <not> a terminal answer &&"), socket);
            record(payment, name);
            return sent;
        }
        case Answer::OverLong: {
            QByteArray bytes(4, '\0');
            qToBigEndian(quint32(16 * 1024 * 1024), bytes.data());
            bytes += QByteArray(2048, 'x');
            const bool sent = writeAll(fd, bytes, socket);
            record(payment, name);
            return sent;
        }
        case Answer::Drop:
            record(payment, name);
            return false;
        case Answer::Stall:
            record(payment, name);
            // Until the client gives up or the simulator stops.
            char sink[256];
            while (waitFor(fd, POLLIN, -1)) {
                const ssize_t got = ::read(fd, sink, sizeof sink);
                if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
                    break;
            }
            return false;
        }
        return false;
    }

    void serveTcp() {
        while (!stopping) {
            if (!waitFor(listener, POLLIN, -1))
                return;
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            if (serveOne(connection, true)) {
                // Let the client read the answer and close first.
                ::shutdown(connection, SHUT_WR);
                char sink[256];
                while (waitFor(connection, POLLIN, 2000) &&
                       ::read(connection, sink, sizeof sink) > 0) {
                }
            }
            ::close(connection);
        }
    }

    void servePty() {
        while (!stopping) {
            if (serveOne(ptyMaster, false))
                continue;
            if (stopping)
                return;
            // The line is dropped: closing the master hangs up the program's end.
            ::close(ptyMaster);
            ptyMaster = -1;
            ::close(ptySlave);
            ptySlave = -1;
            return;
        }
    }
};

PinSim::PinSim(Behaviour behaviour) : d(std::make_unique<State>()) {
    d->behaviour = behaviour;
    if (::pipe2(d->wake, O_CLOEXEC) != 0)
        throw systemError("pipe");
}

PinSim::~PinSim() {
    stop();
    for (int fd : {d->wake[0], d->wake[1], d->listener, d->ptyMaster, d->ptySlave})
        if (fd >= 0)
            ::close(fd);
}

void PinSim::setBehaviour(const Behaviour &behaviour) {
    std::lock_guard lock(d->mutex);
    d->behaviour = behaviour;
}

void PinSim::setOnPayment(std::function<void(const Payment &, const QString &)> callback) {
    std::lock_guard lock(d->mutex);
    d->onPayment = std::move(callback);
}

quint16 PinSim::listenTcp(const QString &address, quint16 port) {
    if (m_thread.joinable())
        throw std::runtime_error("the simulator already serves");
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.toLatin1().constData(), &where.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address.toStdString());
    d->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (d->listener < 0)
        throw systemError("socket");
    const int on = 1;
    ::setsockopt(d->listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(d->listener, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0)
        throw systemError("bind");
    if (::listen(d->listener, 8) != 0)
        throw systemError("listen");
    socklen_t length = sizeof where;
    ::getsockname(d->listener, reinterpret_cast<sockaddr *>(&where), &length);
    m_thread = std::thread([this] { d->serveTcp(); });
    return ntohs(where.sin_port);
}

QString PinSim::openPty() {
    if (m_thread.joinable())
        throw std::runtime_error("the simulator already serves");
    termios raw{};
    cfmakeraw(&raw);
    char name[256] = {};
    if (::openpty(&d->ptyMaster, &d->ptySlave, name, &raw, nullptr) != 0)
        throw systemError("openpty");
    ::fcntl(d->ptyMaster, F_SETFD, FD_CLOEXEC);
    ::fcntl(d->ptySlave, F_SETFD, FD_CLOEXEC);
    // The simulator keeps its own slave open, so the master stays usable while
    // the program opens and closes the line for each payment.
    m_thread = std::thread([this] { d->servePty(); });
    return QString::fromLocal8Bit(name);
}

QList<Payment> PinSim::payments() const {
    std::lock_guard lock(d->mutex);
    return d->payments;
}

bool PinSim::waitForPayments(int count, int timeoutMs) const {
    std::unique_lock lock(d->mutex);
    return d->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return d->payments.size() >= count; });
}

int PinSim::handled() const {
    std::lock_guard lock(d->mutex);
    return d->handled;
}

void PinSim::stop() {
    if (!m_thread.joinable())
        return;
    d->stopping = true;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(d->wake[1], &byte, 1);
    m_thread.join();
    // A terminal that is switched off: the program's end of the line hangs up.
    for (int *fd : {&d->listener, &d->ptyMaster, &d->ptySlave}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

} // namespace pinsim
