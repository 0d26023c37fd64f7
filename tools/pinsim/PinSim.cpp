/*
 * Simulates a payment terminal that answers length-framed XML requests from a till over TCP or a
 * pseudo-terminal, and that makes device requests of its own to the till on separate connections
 * (channel 1) for displays, a cashier confirmation and receipts. PinSim holds a State shared by
 * the serving threads and the test's thread: the Behaviour, the recorded requests and payments,
 * and the terminal's login, busy and last-answer state, all under one mutex whose condition
 * variable wakes waitForPayments and waitForRequests. listenTcp or openPty starts one serving
 * thread, and over TCP each accepted connection gets a thread of its own. Each request is parsed,
 * answered as the Behaviour says and recorded before its answer is written. stop() sets a flag,
 * writes to a wake pipe that every poll also watches, joins all threads and closes the
 * descriptors.
 */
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
#include <vector>

namespace pinsim {

namespace {

// Every element the simulator writes is in this namespace; reading ignores namespaces and matches
// local names only.
const QString kNamespace = QStringLiteral("http://www.nrf-arts.org/IXRetail/namespace");
// Largest frame body accepted, 1 MiB; a header above it, or a zero one, makes readFrame fail,
// which ends the line.
constexpr quint32 kMaxRequest = 1024 * 1024;
// How long the terminal waits for the till's answer to a device request; a
// question to the cashier gets longer.
constexpr int kDeviceAnswerMs = 10000;
constexpr int kConfirmAnswerMs = 60000;

// Adds strerror(errno) to the message, so it must be built right after the failing call, before
// anything else can change errno.
std::runtime_error systemError(const char *what) {
    return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Drops any prefix: "p:Output" gives "Output", and a name with no colon is returned whole.
QString localName(QStringView name) {
    const qsizetype colon = name.lastIndexOf(QLatin1Char(':'));
    return (colon < 0 ? name : name.mid(colon + 1)).toString();
}

// Matches by local name so any prefix works, and the first match wins; a missing attribute gives
// an empty string, which callers cannot tell from an empty value.
QString attributeOf(const QXmlStreamAttributes &attributes, const char *name) {
    for (const auto &attribute : attributes)
        if (localName(attribute.qualifiedName()) == QLatin1String(name))
            return attribute.value().toString();
    return {};
}

// What the simulator reads of a request or of a device response.
struct Parsed {
    // kind is the root element's local name; the other fields here are the root's attributes,
    // except currency and totalAmount, which come from a TotalAmount element at any depth.
    QString kind, requestType, requestId, workstationId, popId, terminalId, sequenceId,
        overallResult, currency, totalAmount;
    struct Output {
        QString target, result;
    };
    // Output elements directly under the root, in document order; checkAnswer compares them
    // position by position with the targets that were asked for.
    QList<Output> outputs;
    // Only the last Input directly under the root is kept.
    bool hasInput = false;
    QString inTarget, inResult, inBoolean;
};

Parsed parse(const QByteArray &xml) {
    QXmlStreamReader reader(xml);
    // With namespace processing off, qualifiedName keeps the prefix and localName strips it, so
    // any prefix the till chooses is accepted.
    reader.setNamespaceProcessing(false);
    Parsed parsed;
    QString current;
    QString text;
    int depth = 0;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            const QString name = localName(reader.qualifiedName());
            const auto attributes = reader.attributes();
            ++depth;
            text.clear();
            current = name;
            if (depth == 1) {
                parsed.kind = name;
                parsed.requestType = attributeOf(attributes, "RequestType");
                parsed.requestId = attributeOf(attributes, "RequestID");
                parsed.workstationId = attributeOf(attributes, "WorkstationID");
                parsed.popId = attributeOf(attributes, "POPID");
                parsed.terminalId = attributeOf(attributes, "TerminalID");
                parsed.sequenceId = attributeOf(attributes, "SequenceID");
                parsed.overallResult = attributeOf(attributes, "OverallResult");
            } else if (name == QLatin1String("TotalAmount")) {
                parsed.currency = attributeOf(attributes, "Currency");
            } else if (name == QLatin1String("Output") && depth == 2) {
                parsed.outputs << Parsed::Output{attributeOf(attributes, "OutDeviceTarget"),
                                                 attributeOf(attributes, "OutResult")};
            } else if (name == QLatin1String("Input") && depth == 2) {
                parsed.hasInput = true;
                parsed.inTarget = attributeOf(attributes, "InDeviceTarget");
                parsed.inResult = attributeOf(attributes, "InResult");
            }
        } else if (token == QXmlStreamReader::Characters) {
            text += reader.text();
        } else if (token == QXmlStreamReader::EndElement) {
            const QString name = localName(reader.qualifiedName());
            if (name == QLatin1String("TotalAmount"))
                parsed.totalAmount = text.trimmed();
            else if (name == QLatin1String("InBoolean"))
                parsed.inBoolean = text.trimmed();
            text.clear();
            --depth;
        }
    }
    // A malformed document leaves kind empty, which checkAnswer reports as "not a DeviceResponse";
    // the other fields keep whatever was read before the error.
    if (reader.hasError())
        parsed.kind.clear();
    return parsed;
}

// Prefixes the body with its length as four big-endian bytes: a 300-byte body gets the header 00
// 00 01 2C.
QByteArray frame(const QByteArray &body) {
    QByteArray bytes(4, '\0');
    qToBigEndian(static_cast<quint32>(body.size()), bytes.data());
    return bytes + body;
}

// Writes elements in the IXRetail namespace with the chosen prefix.
class Writer {
public:
    // The namespace is declared once on the document; an empty prefix makes it the default, so
    // elements come out unprefixed.
    explicit Writer(const QString &prefix) : m_writer(&m_xml) {
        m_writer.writeStartDocument();
        if (prefix.isEmpty())
            m_writer.writeDefaultNamespace(kNamespace);
        else
            m_writer.writeNamespace(kNamespace, prefix);
    }
    Writer &start(const QString &name) {
        m_writer.writeStartElement(kNamespace, name);
        return *this;
    }
    Writer &attribute(const QString &name, const QString &value) {
        m_writer.writeAttribute(name, value);
        return *this;
    }
    Writer &text(const QString &text) {
        m_writer.writeCharacters(text);
        return *this;
    }
    Writer &end() {
        m_writer.writeEndElement();
        return *this;
    }
    // Writes one TextLine element; an empty string gives an empty TextLine, which is how blank
    // display lines are written.
    Writer &line(const QString &text) { return start(QStringLiteral("TextLine")).text(text).end(); }
    // writeEndDocument closes any elements still open before the buffer is returned.
    QByteArray finish() {
        m_writer.writeEndDocument();
        return m_xml;
    }

private:
    // Declared before m_writer so it is constructed first and the writer is handed a pointer to a
    // live buffer.
    QByteArray m_xml;
    QXmlStreamWriter m_writer;
};

// The answer a terminal gives to a request, as it remembers it for a repeat.
struct Given {
    // The header fields are filled by remember from the request, so a repeat can report them in
    // OriginalHeader.
    QString requestType, requestId, workstationId, popId, result;
    // amount and authorised decide whether writeBody writes a Tender, with TotalAmount and
    // Authorisation inside.
    QString amount; // empty: no tender
    bool authorised = false;
    // When set, written as ErrorText in PrivateData.
    QString reason;
};

// One device request on channel 1 and what it asks for.
struct DeviceAsk {
    // xml is the unframed body; targets lists the Output targets in the order written, which is
    // the order the till's answer must follow.
    QByteArray xml;
    QString requestType, requestId, workstationId, popId, sequenceId;
    QStringList targets;
    QString inTarget; // empty: no input
};

} // namespace

// The names by which a Behaviour's answer is chosen; answerFromName searches this same mapping.
// The final return covers a value outside the enum.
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
    case Answer::PartialFailure:
        return QStringLiteral("partial");
    case Answer::ApproveThenDrop:
        return QStringLiteral("approve-drop");
    case Answer::Truncate:
        return QStringLiteral("truncate");
    case Answer::Result:
        return QStringLiteral("result");
    }
    return {};
}

// Case-sensitive search through every Answer; on no match *answer is left as it was and false is
// returned.
bool answerFromName(const QString &name, Answer *answer) {
    for (Answer a : {Answer::Approve, Answer::Decline, Answer::Garbage, Answer::OverLong,
                     Answer::Drop, Answer::Stall, Answer::PartialFailure, Answer::ApproveThenDrop,
                     Answer::Truncate, Answer::Result}) {
        if (answerName(a) == name) {
            *answer = a;
            return true;
        }
    }
    return false;
}

struct PinSim::State {
    // Guards behaviour, the lists, the counters, last, sequence and connections; the descriptors
    // and stopping are not under it.
    mutable std::mutex mutex;
    // Notified after every record and markUndelivered, which is what wakes waitForPayments and
    // waitForRequests.
    mutable std::condition_variable changed;
    Behaviour behaviour;
    QList<Payment> payments;
    QList<Payment> requests;
    // Incremented together with each append to payments.
    int handled = 0;
    std::function<void(const Payment &, const QString &)> onPayment;

    // The terminal's own state.
    bool loggedIn = false;
    // Payments still to be answered as logged out or busy; reset refills both from the Behaviour.
    int loggedOutLeft = 0;
    int busyLeft = 0;
    // The last answer handed to remember, for RepeatLastMessage; empty until the first one.
    std::optional<Given> last;
    // Shared by every connection, so SequenceIDs of device requests are distinct across them and
    // start at 1.
    int sequence = 0;

    int wake[2] = {-1, -1}; // written to when the simulator stops
    // Atomic because serving threads read it without the mutex.
    std::atomic<bool> stopping{false};
    // Listening socket for listenTcp and the pty pair for openPty; -1 when unused.
    int listener = -1;
    int ptyMaster = -1;
    int ptySlave = -1;
    // One thread per accepted TCP connection, all joined by stop.
    std::vector<std::thread> connections;

    // Callers hold the mutex or run before any thread starts; calling it again restarts the
    // logged-out and busy counts.
    void reset(const Behaviour &b) {
        behaviour = b;
        loggedOutLeft = b.loggedOutPayments;
        busyLeft = b.busyCount;
    }

    // Waits until fd is ready for events; false when the simulator stops or the
    // time-out (-1: none) passes.
    bool waitFor(int fd, short events, int timeoutMs) const {
        // The wake pipe is never read, so once stop writes its byte it stays readable and every
        // later wait returns false at once.
        pollfd fds[2] = {{fd, events, 0}, {wake[0], POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(fds, 2, timeoutMs);
            // A signal restarts the poll with the full time-out.
            if (ready < 0 && errno == EINTR)
                continue;
            // False on time-out, on a poll error, or when the wake pipe is readable even if fd is
            // ready too. True also for POLLHUP or POLLERR, leaving the following read or write to
            // report the failure.
            if (ready <= 0 || (fds[1].revents & POLLIN))
                return false;
            return true;
        }
    }

    // The time-out applies to each wait, not to the whole read; on false, whatever part was read
    // stays in data.
    bool readAll(int fd, char *data, size_t size, int timeoutMs = -1) const {
        size_t done = 0;
        while (done < size) {
            if (!waitFor(fd, POLLIN, timeoutMs))
                return false;
            const ssize_t got = ::read(fd, data + done, size - done);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // A read of 0 means the other end closed, so the frame can never complete.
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
            // For sockets MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a
            // SIGPIPE that would end the process; a pty uses plain write.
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

    bool readFrame(int fd, QByteArray *body, int timeoutMs = -1) const {
        char header[4];
        if (!readAll(fd, header, 4, timeoutMs))
            return false;
        // A header of 00 00 01 00 asks for a 256-byte body; the size is checked before the buffer
        // is resized.
        const quint32 size = qFromBigEndian<quint32>(header);
        if (size == 0 || size > kMaxRequest)
            return false;
        body->resize(size);
        return readAll(fd, body->data(), size, timeoutMs);
    }

    void sleepFor(int ms) const {
        if (ms > 0)
            waitFor(wake[0], 0, ms); // only the wake pipe ends it early
    }

    // Reads and drops everything until the other end goes or the simulator stops.
    void sink(int fd) const {
        char bytes[256];
        // Each wait is unbounded; the loop ends on end of file, a read error other than EINTR or
        // EAGAIN, or a stop.
        while (waitFor(fd, POLLIN, -1)) {
            const ssize_t got = ::read(fd, bytes, sizeof bytes);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
                break;
        }
    }

    // Returns a copy, so one request is served with one consistent Behaviour even if setBehaviour
    // runs meanwhile.
    Behaviour current() const {
        std::lock_guard lock(mutex);
        return behaviour;
    }

    // The answer to the request could not be handed over after all.
    void markUndelivered(const QString &requestId) {
        {
            std::lock_guard lock(mutex);
            // Searches each list from the newest entry and marks only the latest one with that
            // RequestID, since a client that asks again can produce several entries with the same
            // id.
            for (QList<Payment> *list : {&requests, &payments})
                for (qsizetype i = list->size() - 1; i >= 0; --i)
                    if ((*list)[i].requestId == requestId) {
                        (*list)[i].answer += QStringLiteral(" (not delivered)");
                        break;
                    }
        }
        changed.notify_all();
    }

    // The callback is copied under the lock and called after unlocking, on the serving thread, so
    // it can call back into PinSim without deadlocking.
    void record(Payment payment, const QString &answer, bool isPayment) {
        payment.answer = answer;
        std::function<void(const Payment &, const QString &)> callback;
        {
            std::lock_guard lock(mutex);
            requests << payment;
            if (isPayment) {
                payments << payment;
                ++handled;
                callback = onPayment;
            }
        }
        changed.notify_all();
        if (callback)
            callback(payment, answer);
    }

    // ---- answers on channel 0 ----

    QByteArray answerXml(const Parsed &request, const Given &given, const QString &prefix,
                         const QString &root) {
        Writer w(prefix);
        w.start(root)
            .attribute(QStringLiteral("RequestType"), request.requestType)
            .attribute(QStringLiteral("ApplicationSender"), QStringLiteral("PINSIM"))
            .attribute(QStringLiteral("WorkstationID"), request.workstationId)
            .attribute(QStringLiteral("POPID"), request.popId)
            .attribute(QStringLiteral("RequestID"), request.requestId)
            .attribute(QStringLiteral("OverallResult"), given.result);
        writeBody(w, given);
        w.end();
        return w.finish();
    }

    // The Terminal element is written for every answer; Tender only with an amount or an
    // authorisation, and PrivateData only with a reason.
    static void writeBody(Writer &w, const Given &given) {
        w.start(QStringLiteral("Terminal"))
            .attribute(QStringLiteral("TerminalID"), QStringLiteral("PINSIM01"))
            .attribute(QStringLiteral("STAN"), QStringLiteral("4711"))
            .end();
        if (!given.amount.isEmpty() || given.authorised) {
            w.start(QStringLiteral("Tender"));
            if (!given.amount.isEmpty())
                w.start(QStringLiteral("TotalAmount"))
                    .attribute(QStringLiteral("Currency"), QStringLiteral("EUR"))
                    .text(given.amount)
                    .end();
            if (given.authorised)
                w.start(QStringLiteral("Authorisation"))
                    .attribute(QStringLiteral("ApprovalCode"), QStringLiteral("123456"))
                    .attribute(QStringLiteral("CardCircuit"), QStringLiteral("MAESTRO"))
                    .end();
            w.end();
        }
        if (!given.reason.isEmpty())
            w.start(QStringLiteral("PrivateData"))
                .start(QStringLiteral("ErrorText"))
                .text(given.reason)
                .end()
                .end();
    }

    // Copies the request's header into the answer, stores it as last and returns the completed
    // copy. Login, every answerWith and ApproveThenDrop go through here; FormatError, repeat and
    // the raw failure answers do not, so a later repeat still returns the earlier answer.
    Given remember(const Parsed &request, Given given) {
        given.requestType = request.requestType;
        given.requestId = request.requestId;
        given.workstationId = request.workstationId;
        given.popId = request.popId;
        std::lock_guard lock(mutex);
        last = given;
        return given;
    }

    // Snapshot of last taken under the lock; with repeatLast off the terminal answers as if it had
    // none: OverallResult Failure and no OriginalHeader or body.
    QByteArray repeatAnswer(const Parsed &request, const Behaviour &behaviour) {
        std::optional<Given> previous;
        {
            std::lock_guard lock(mutex);
            previous = last;
        }
        if (!behaviour.repeatLast)
            previous.reset();
        Writer w(behaviour.prefix);
        w.start(QStringLiteral("CardServiceResponse"))
            .attribute(QStringLiteral("RequestType"), request.requestType)
            .attribute(QStringLiteral("ApplicationSender"), QStringLiteral("PINSIM"))
            .attribute(QStringLiteral("WorkstationID"), request.workstationId)
            .attribute(QStringLiteral("RequestID"), request.requestId)
            .attribute(QStringLiteral("OverallResult"),
                       previous ? QStringLiteral("Success") : QStringLiteral("Failure"));
        if (previous) {
            w.start(QStringLiteral("OriginalHeader"))
                .attribute(QStringLiteral("RequestType"), previous->requestType)
                .attribute(QStringLiteral("RequestID"), previous->requestId)
                .attribute(QStringLiteral("WorkstationID"), previous->workstationId)
                .attribute(QStringLiteral("OverallResult"), previous->result)
                .end();
            writeBody(w, *previous);
        }
        w.end();
        return w.finish();
    }

    // ---- channel 1 ----

    DeviceAsk deviceAsk(const Parsed &payment, const QString &prefix, const QString &type,
                        const std::function<void(Writer &, DeviceAsk &)> &body) {
        DeviceAsk ask;
        ask.requestType = type;
        ask.requestId = payment.requestId;
        ask.workstationId = payment.workstationId;
        ask.popId = payment.popId;
        {
            std::lock_guard lock(mutex);
            ask.sequenceId = QString::number(++sequence);
        }
        Writer w(prefix);
        w.start(QStringLiteral("DeviceRequest"))
            .attribute(QStringLiteral("RequestType"), type)
            .attribute(QStringLiteral("ApplicationSender"), QStringLiteral("PINSIM"))
            .attribute(QStringLiteral("WorkstationID"), ask.workstationId)
            .attribute(QStringLiteral("POPID"), ask.popId)
            .attribute(QStringLiteral("TerminalID"), QStringLiteral("PINSIM01"))
            .attribute(QStringLiteral("SequenceID"), ask.sequenceId)
            .attribute(QStringLiteral("RequestID"), ask.requestId);
        body(w, ask);
        w.end();
        ask.xml = w.finish();
        return ask;
    }

    // Appends the target to ask.targets in the order the Output elements are written;
    // ReceiptRecipient is written only when given.
    static void output(Writer &w, DeviceAsk &ask, const QString &target, const QStringList &lines,
                       const QString &recipient = {}) {
        ask.targets << target;
        w.start(QStringLiteral("Output")).attribute(QStringLiteral("OutDeviceTarget"), target);
        if (!recipient.isEmpty())
            w.attribute(QStringLiteral("ReceiptRecipient"), recipient);
        for (const QString &line : lines)
            w.line(line);
        w.end();
    }

    // What is wrong with the till's answer to a device request; empty when nothing.
    static QString checkAnswer(const DeviceAsk &ask, const QByteArray &xml) {
        // Checks in a fixed order and returns the first problem: root, echoed header,
        // OverallResult, Output count, each Output's target and result, then Input. Example: an
        // ask with CashierDisplay and CustomerDisplay answered with one Output gives "1 Output
        // elements for 2 outputs". With InResult Success, InBoolean must be exactly "true" or
        // "false" after trimming.
        const Parsed answer = parse(xml);
        if (answer.kind != QLatin1String("DeviceResponse"))
            return QStringLiteral("not a DeviceResponse");
        if (answer.requestType != ask.requestType || answer.requestId != ask.requestId ||
            answer.workstationId != ask.workstationId)
            return QStringLiteral("RequestType, RequestID or WorkstationID not echoed");
        if (answer.popId != ask.popId || answer.sequenceId != ask.sequenceId ||
            answer.terminalId != QLatin1String("PINSIM01"))
            return QStringLiteral("POPID, TerminalID or SequenceID not echoed");
        if (answer.overallResult.isEmpty())
            return QStringLiteral("no OverallResult");
        if (answer.outputs.size() != ask.targets.size())
            return QStringLiteral("%1 Output elements for %2 outputs")
                .arg(answer.outputs.size())
                .arg(ask.targets.size());
        for (qsizetype i = 0; i < ask.targets.size(); ++i)
            if (answer.outputs[i].target != ask.targets[i] || answer.outputs[i].result.isEmpty())
                return QStringLiteral("Output %1 without its OutDeviceTarget and OutResult")
                    .arg(ask.targets[i]);
        if (!ask.inTarget.isEmpty()) {
            if (!answer.hasInput || answer.inTarget != ask.inTarget || answer.inResult.isEmpty())
                return QStringLiteral("no Input with InDeviceTarget and InResult");
            if (answer.inResult == QLatin1String("Success") &&
                answer.inBoolean != QLatin1String("true") &&
                answer.inBoolean != QLatin1String("false"))
                return QStringLiteral("Input Success without InBoolean");
        }
        return {};
    }

    // Opens a new blocking connection to deviceHost:devicePort for every device request;
    // deviceSource, when set, is bound as the local address with port 0. Every failure closes the
    // socket and returns -1.
    int connectDevice(const Behaviour &behaviour) const {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(behaviour.devicePort);
        // Only a dotted IPv4 literal is accepted; a host name gives -1.
        if (::inet_pton(AF_INET, behaviour.deviceHost.toLatin1().constData(), &where.sin_addr) != 1)
            return -1;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (!behaviour.deviceSource.isEmpty()) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            if (::inet_pton(AF_INET, behaviour.deviceSource.toLatin1().constData(),
                            &source.sin_addr) != 1 ||
                ::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0) {
                ::close(fd);
                return -1;
            }
        }
        if (::connect(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // One device request on a connection of its own. Returns the answer's XML, or
    // nothing with the problem said.
    std::optional<QByteArray> askDevice(const Behaviour &behaviour, const QByteArray &bytes,
                                        int answerMs, QString *problem) {
        // "unreachable" marks a failed connect and "no answer" a failed write or read; note()
        // keeps both texts without the "bad answer" prefix. The connection is closed after one
        // answer either way.
        const int fd = connectDevice(behaviour);
        if (fd < 0) {
            *problem = QStringLiteral("unreachable");
            return std::nullopt;
        }
        QByteArray answer;
        const bool ok = writeAll(fd, bytes, true) && readFrame(fd, &answer, answerMs);
        ::close(fd);
        if (!ok) {
            *problem = QStringLiteral("no answer");
            return std::nullopt;
        }
        return answer;
    }

    // Sends something that is no device request, and goes.
    void sendBadDeviceRequest(const Behaviour &behaviour, const Parsed &payment) {
        const int fd = connectDevice(behaviour);
        if (fd < 0)
            return;
        QByteArray bytes;
        switch (behaviour.badDeviceRequest) {
        // A framed body whose tags do not match.
        case BadDeviceRequest::NotXml:
            bytes = frame("<DeviceRequest RequestType=\"Output\"><Output></DeviceRequest>");
            break;
        case BadDeviceRequest::OverLong:
            // The header claims 16 MiB but only 512 bytes follow, far above kMaxRequest.
            bytes = QByteArray(4, '\0');
            qToBigEndian(quint32(16 * 1024 * 1024), bytes.data());
            bytes += QByteArray(512, '<');
            break;
        case BadDeviceRequest::HalfThenHangUp: {
            const QByteArray whole =
                frame(deviceAsk(payment, behaviour.prefix, QStringLiteral("Output"),
                                [](Writer &w, DeviceAsk &ask) {
                                    output(w, ask, QStringLiteral("CashierDisplay"),
                                           {QStringLiteral("Even geduld")});
                                })
                          .xml);
            // The first half of a complete framed request, e.g. 100 bytes of a 200-byte frame, so
            // even the header may be all that arrives; it takes a sequence number like any ask.
            bytes = whole.left(whole.size() / 2);
            break;
        }
        case BadDeviceRequest::None:
            break;
        }
        writeAll(fd, bytes, true);
        // Until the till hangs up (or a moment has passed).
        char sinkBytes[64];
        // Reads until the till closes, an error, 500 ms without data, or a stop.
        while (waitFor(fd, POLLIN, 500) && ::read(fd, sinkBytes, sizeof sinkBytes) > 0) {
        }
        ::close(fd);
    }

    // The channel-1 part of a payment before it is decided: the display texts and,
    // when asked for, the cashier's confirmation. Returns false when the payment
    // cannot go on (a strict terminal refused an answer, or the cashier said no).
    bool beforeDecision(const Behaviour &behaviour, const Parsed &request, Payment &payment,
                        QString *refusal) {
        // The bad request goes first, on its own connection, and its outcome is not recorded; the
        // display request follows either way.
        if (behaviour.badDeviceRequest != BadDeviceRequest::None)
            sendBadDeviceRequest(behaviour, request);
        const QString amount = request.totalAmount + QStringLiteral(" EUR");
        const DeviceAsk show = deviceAsk(
            request, behaviour.prefix, QStringLiteral("Output"), [&](Writer &w, DeviceAsk &ask) {
                output(w, ask, QStringLiteral("CashierDisplay"),
                       {QStringLiteral("Bedrag ") + amount, QString(),
                        QStringLiteral("Wacht op klant")});
                output(w, ask, QStringLiteral("CustomerDisplay"),
                       {QStringLiteral("Bedrag ") + amount, QStringLiteral("Kaart insteken")});
            });
        // converse returns false only for a wrong answer when strictDeviceResponses is set,
        // leaving "Failure" in refusal.
        if (!converse(behaviour, show, kDeviceAnswerMs, payment, refusal))
            return false;
        if (!behaviour.confirm)
            return true;
        DeviceAsk question = deviceAsk(
            request, behaviour.prefix, QStringLiteral("Input"), [&](Writer &w, DeviceAsk &ask) {
                output(w, ask, QStringLiteral("CashierDisplay"),
                       {QStringLiteral("Handtekening akkoord?")});
                ask.inTarget = QStringLiteral("CashierKeyboard");
                w.start(QStringLiteral("Input"))
                    .attribute(QStringLiteral("InDeviceTarget"), ask.inTarget)
                    .start(QStringLiteral("Command"))
                    .text(QStringLiteral("GetConfirmation"))
                    .end()
                    .end();
            });
        QString problem;
        // Unlike the display request, an unreachable till or a missing answer also aborts here,
        // since there is then no confirmation.
        const std::optional<QByteArray> answer =
            askDevice(behaviour, frame(question.xml), kConfirmAnswerMs, &problem);
        // problem is set only when askDevice failed, so the check runs only on an answer that
        // arrived.
        if (answer && problem.isEmpty())
            problem = checkAnswer(question, *answer);
        if (!problem.isEmpty()) {
            note(payment, problem);
            *refusal = QStringLiteral("Aborted");
            return false;
        }
        const Parsed parsed = parse(*answer);
        // Any InResult other than Success leaves confirmed as it was; only InBoolean "true" lets
        // the payment go on.
        if (parsed.inResult == QLatin1String("Success"))
            payment.confirmed = parsed.inBoolean == QLatin1String("true");
        if (payment.confirmed != true) {
            *refusal = QStringLiteral("Aborted");
            return false;
        }
        return true;
    }

    static void note(Payment &payment, const QString &problem) {
        // Only the first problem is kept: it overwrites an empty value or "ok", nothing else. "no
        // answer" stays as it is, while "no OverallResult" becomes "bad answer: no OverallResult",
        // the prefix servePayment looks for.
        if (payment.deviceChannel.isEmpty() || payment.deviceChannel == QLatin1String("ok"))
            payment.deviceChannel = problem.startsWith(QLatin1String("unreachable")) ||
                                            problem.startsWith(QLatin1String("no answer"))
                                        ? problem
                                        : QStringLiteral("bad answer: ") + problem;
    }

    // One device request and the check of its answer. A till that cannot be
    // reached is no reason to fail (the terminal prints itself); a wrong answer
    // is, for a strict terminal.
    bool converse(const Behaviour &behaviour, const DeviceAsk &ask, int answerMs, Payment &payment,
                  QString *refusal) {
        // An unreachable till or a missing answer is noted and the payment goes on; "ok" is set
        // only when nothing was noted before, so an earlier problem is never hidden.
        QString problem;
        const std::optional<QByteArray> answer =
            askDevice(behaviour, frame(ask.xml), answerMs, &problem);
        if (!answer) {
            note(payment, problem);
            return true;
        }
        problem = checkAnswer(ask, *answer);
        if (problem.isEmpty()) {
            if (payment.deviceChannel.isEmpty())
                payment.deviceChannel = QStringLiteral("ok");
            return true;
        }
        note(payment, problem);
        if (!behaviour.strictDeviceResponses)
            return true;
        *refusal = QStringLiteral("Failure");
        return false;
    }

    // The receipts after an approval; false when the till could not keep them.
    bool receipts(const Behaviour &behaviour, const Parsed &request, const QString &amount,
                  Payment &payment) {
        // The same lines go to both printers; only the last line and the ReceiptRecipient differ
        // between the store's and the customer's copy.
        const QStringList lines{QStringLiteral("PINSIM BETAALAUTOMAAT"),
                                QStringLiteral("Terminal PINSIM01"),
                                QString(),
                                QStringLiteral("Bedrag EUR ") + amount,
                                QStringLiteral("Autorisatie 123456"),
                                QStringLiteral("Kaart ************1234")};
        const DeviceAsk print = deviceAsk(
            request, behaviour.prefix, QStringLiteral("Output"), [&](Writer &w, DeviceAsk &ask) {
                output(w, ask, QStringLiteral("Printer"),
                       lines + QStringList{QStringLiteral("Kopie winkel")},
                       QStringLiteral("Store"));
                output(w, ask, QStringLiteral("PrinterReceipt"),
                       lines + QStringList{QStringLiteral("Kopie klant")},
                       QStringLiteral("Customer"));
            });
        QString problem;
        const std::optional<QByteArray> answer =
            askDevice(behaviour, frame(print.xml), kDeviceAnswerMs, &problem);
        // An unreachable till leaves the answer at Success.
        if (!answer) {
            note(payment, problem);
            return true; // the terminal prints them itself
        }
        problem = checkAnswer(print, *answer);
        if (!problem.isEmpty()) {
            note(payment, problem);
            return false;
        }
        // Any Output whose result is not Success counts as unprinted, without a deviceChannel
        // note; the caller then answers PartialFailure.
        for (const Parsed::Output &out : parse(*answer).outputs)
            if (out.result != QLatin1String("Success"))
                return false;
        if (payment.deviceChannel.isEmpty())
            payment.deviceChannel = QStringLiteral("ok");
        return true;
    }

    // ---- serving ----

    // One request and its answer. Returns false when the line is gone (or was
    // dropped on purpose) and no further request can follow on it.
    bool serveOne(int fd, bool socket) {
        QByteArray body;
        if (!readFrame(fd, &body))
            return false;
        // One snapshot of the Behaviour serves the whole request.
        const Behaviour behaviour = current();
        const Parsed request = parse(body);
        Payment payment;
        payment.request = body;
        payment.kind = request.kind;
        payment.requestType = request.requestType;
        payment.requestId = request.requestId;
        payment.currency = request.currency;
        payment.totalAmount = request.totalAmount;

        // Frames the XML and writes it on the same line the request came in.
        const auto send = [&](const QByteArray &xml) { return writeAll(fd, frame(xml), socket); };

        if (request.requestType == QLatin1String("Login")) {
            // dropLogin records "drop" without answering and returns false, which closes a TCP
            // line or hangs up the pty.
            if (behaviour.dropLogin) {
                record(payment, QStringLiteral("drop"), false);
                return false;
            }
            {
                std::lock_guard lock(mutex);
                loggedIn = true;
            }
            Given given;
            given.result = QStringLiteral("Success");
            // Remembered, so a repeat right after Login returns this Success.
            remember(request, given);
            record(payment, QStringLiteral("logged in"), false);
            return send(
                answerXml(request, given, behaviour.prefix, QStringLiteral("ServiceResponse")));
        }
        if (request.requestType == QLatin1String("RepeatLastMessage")) {
            record(payment, QStringLiteral("repeat"), false);
            return send(repeatAnswer(request, behaviour));
        }
        // Any other RequestType, including one from an unreadable request, gets FormatError; it is
        // recorded as a request but not remembered.
        if (request.requestType != QLatin1String("CardPayment") &&
            request.requestType != QLatin1String("PaymentRefund")) {
            Given given;
            given.result = QStringLiteral("FormatError");
            record(payment, given.result, false);
            QString root = request.kind;
            // The root mirrors the request's, e.g. "ServiceRequest" becomes "ServiceResponse".
            root.replace(QLatin1String("Request"), QLatin1String("Response"));
            return send(answerXml(request, given, behaviour.prefix, root));
        }
        return servePayment(fd, socket, behaviour, request, payment);
    }

    bool servePayment(int fd, bool socket, const Behaviour &behaviour, const Parsed &request,
                      Payment &payment) {
        const auto send = [&](const QByteArray &xml) { return writeAll(fd, frame(xml), socket); };
        // Every answer is recorded before it leaves: a client that has it may end
        // its payment, or ask again on a new connection, at once.
        const auto answerWith = [&](Given given, const QString &name) {
            given = remember(request, given);
            record(payment, name, true);
            const bool sent = send(
                answerXml(request, given, behaviour.prefix, QStringLiteral("CardServiceResponse")));
            if (!sent)
                markUndelivered(payment.requestId);
            return sent;
        };

        // Not executed: logged out or busy.
        QString gate;
        {
            // Checked in order: a pending logged-out count, which also logs the terminal out; then
            // requireLogin without a login; then a busy count. Example: loggedOutPayments 2 with
            // requireLogin answers the first two payments logged out and the third too, until a
            // new Login comes.
            std::lock_guard lock(mutex);
            if (loggedOutLeft > 0) {
                --loggedOutLeft;
                loggedIn = false;
                gate = behaviour.loggedOutSpelling;
            } else if (behaviour.requireLogin && !loggedIn) {
                gate = behaviour.loggedOutSpelling;
            } else if (busyLeft > 0) {
                --busyLeft;
                gate = behaviour.busyResult;
            }
        }
        // The gate answer is recorded as a payment, named after the result text.
        if (!gate.isEmpty()) {
            Given given;
            given.result = gate;
            return answerWith(given, gate);
        }

        // Here the device request goes on the payment line itself, before any answer, and the next
        // frame on that line is read as its reply with no time-out; a failure records the payment
        // and ends the line.
        if (behaviour.deviceRequestFirst) {
            const DeviceAsk show = deviceAsk(request, behaviour.prefix, QStringLiteral("Output"),
                                             [](Writer &w, DeviceAsk &ask) {
                                                 output(w, ask, QStringLiteral("CashierDisplay"),
                                                        {QStringLiteral("Kaart insteken")});
                                             });
            payment.deviceRequestSent = true;
            QByteArray answer;
            if (!send(show.xml) || !readFrame(fd, &answer)) {
                record(payment, QStringLiteral("no device response"), true);
                return false;
            }
            const Parsed device = parse(answer);
            // Besides the full checkAnswer, the reply must report OverallResult Success.
            payment.deviceResponseOk = device.kind == QLatin1String("DeviceResponse") &&
                                       device.overallResult == QLatin1String("Success") &&
                                       device.requestId == show.requestId &&
                                       checkAnswer(show, answer).isEmpty();
        }

        QString refusal;
        // devicePort 0 means no channel 1: beforeDecision is skipped and the payment goes on.
        const bool proceed =
            behaviour.devicePort == 0 || beforeDecision(behaviour, request, payment, &refusal);
        // The delay comes after the channel-1 exchange and before every answer, a refusal
        // included.
        sleepFor(behaviour.delayMs);
        if (!proceed) {
            Given given;
            given.result = refusal;
            // The reason is added only when the noted problem was a wrong answer, not an
            // unreachable till.
            if (payment.deviceChannel.startsWith(QLatin1String("bad answer")))
                given.reason = QStringLiteral("Invalid DeviceResponse");
            // Recorded lower-cased, e.g. "Aborted" as "aborted".
            return answerWith(given, refusal.toLower());
        }

        // paidAmount replaces the requested amount when set; omitAmount leaves a Tender with the
        // Authorisation but no TotalAmount.
        const QString paid =
            behaviour.paidAmount.isEmpty() ? request.totalAmount : behaviour.paidAmount;
        Given approved;
        approved.result = QStringLiteral("Success");
        approved.amount = behaviour.omitAmount ? QString() : paid;
        approved.authorised = true;
        const QString name = answerName(behaviour.answer);

        switch (behaviour.answer) {
        case Answer::Approve:
        case Answer::ApproveThenDrop: {
            // A receipt the till could not keep turns the answer into PartialFailure, recorded as
            // "partial".
            if (behaviour.devicePort != 0 && !receipts(behaviour, request, paid, payment)) {
                approved.result = QStringLiteral("PartialFailure");
                approved.reason = QStringLiteral("Receipt not printed");
            }
            if (behaviour.answer == Answer::Approve)
                return answerWith(approved, approved.result == QLatin1String("Success")
                                                ? name
                                                : QStringLiteral("partial"));
            // The answer is remembered and recorded but never written, so only a repeat can return
            // it.
            remember(request, approved);
            record(payment, name, true);
            // A TCP line is then closed; the pty line stays open for the next request.
            if (socket)
                return false;
            return true; // the answer is lost on the line, which stays
        }
        case Answer::PartialFailure:
            approved.result = QStringLiteral("PartialFailure");
            approved.reason = QStringLiteral("Printer error");
            return answerWith(approved, name);
        case Answer::Decline: {
            Given given;
            given.result = QStringLiteral("Failure");
            given.reason = QStringLiteral("Card declined (05)");
            return answerWith(given, name);
        }
        // An arbitrary result from resultName, with no tender or authorisation.
        case Answer::Result: {
            Given given;
            given.result = behaviour.resultName;
            return answerWith(given, name);
        }
        // Recorded without remember, like OverLong, Truncate, Drop and Stall, so a repeat after
        // them returns the earlier answer.
        case Answer::Garbage:
            record(payment, name, true);
            return send("this is <not> a terminal answer &&");
        case Answer::OverLong: {
            QByteArray bytes(4, '\0');
            // The header claims 16 MiB but only 2048 bytes follow; the line stays open if they
            // were written.
            qToBigEndian(quint32(16 * 1024 * 1024), bytes.data());
            bytes += QByteArray(2048, 'x');
            record(payment, name, true);
            return writeAll(fd, bytes, socket);
        }
        case Answer::Truncate: {
            Given given = approved;
            given.result = QStringLiteral("Failure");
            // Half of a complete framed answer, e.g. 100 of 200 bytes, then the line is dropped.
            const QByteArray whole = frame(
                answerXml(request, given, behaviour.prefix, QStringLiteral("CardServiceResponse")));
            record(payment, name, true);
            writeAll(fd, whole.left(whole.size() / 2), socket);
            return false;
        }
        case Answer::Drop:
            record(payment, name, true);
            return false;
        case Answer::Stall:
            record(payment, name, true);
            // The request is swallowed: nothing is answered and everything the client sends is
            // read and dropped.
            sink(fd); // until the client gives up or the simulator stops
            return false;
        }
        // Reached only for a value outside the enum.
        return false;
    }

    void serveConnection(int connection) {
        // Serves requests in turn until one ends the line or the simulator stops.
        while (!stopping && serveOne(connection, true)) {
        }
        // Let the client read the last answer and close first.
        ::shutdown(connection, SHUT_WR);
        char bytes[256];
        // Each wait is at most 2 s, and a stop ends the drain at once.
        while (waitFor(connection, POLLIN, 2000) && ::read(connection, bytes, sizeof bytes) > 0) {
        }
        ::close(connection);
    }

    // Runs on the thread started by listenTcp and returns once a wait is woken by stop.
    void serveTcp() {
        while (!stopping) {
            if (!waitFor(listener, POLLIN, -1))
                return;
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept is not fatal; the loop waits for the next connection.
            if (connection < 0)
                continue;
            // New threads are added under the lock, so the swap in stop sees every one; stop joins
            // this loop's thread first, so none are added after it.
            std::lock_guard lock(mutex);
            connections.emplace_back([this, connection] { serveConnection(connection); });
        }
    }

    void servePty() {
        while (!stopping) {
            // All requests use the same master; the pty has no per-connection threads.
            if (serveOne(ptyMaster, false))
                continue;
            if (stopping)
                return;
            // Reads the current Behaviour, which setBehaviour may have changed since the request
            // was served.
            const Behaviour behaviour = current();
            if (behaviour.answer == Answer::Stall) {
                sink(ptyMaster); // a line that stays silent for good
                return;
            }
            // The line is dropped: closing the master hangs up the program's end.
            ::close(ptyMaster);
            ptyMaster = -1;
            ::close(ptySlave);
            ptySlave = -1;
            return;
        }
    }
};

// The wake pipe exists before any thread starts, so every waitFor has a valid descriptor to watch.
PinSim::PinSim(Behaviour behaviour) : d(std::make_unique<State>()) {
    d->reset(behaviour);
    if (::pipe2(d->wake, O_CLOEXEC) != 0)
        throw systemError("pipe");
}

PinSim::~PinSim() {
    // stop joins every thread and closes the line descriptors; the loop then closes the wake pipe
    // and anything never served.
    stop();
    for (int fd : {d->wake[0], d->wake[1], d->listener, d->ptyMaster, d->ptySlave})
        if (fd >= 0)
            ::close(fd);
}

void PinSim::setBehaviour(const Behaviour &behaviour) {
    std::lock_guard lock(d->mutex);
    // Takes effect from the next request, since each request copies the Behaviour; the logged-out
    // and busy counts start again.
    d->reset(behaviour);
}

void PinSim::setOnPayment(std::function<void(const Payment &, const QString &)> callback) {
    std::lock_guard lock(d->mutex);
    // The callback runs on a serving thread, after the mutex is released.
    d->onPayment = std::move(callback);
}

// Only one serving thread at a time: this throws while one is running. Port 0 lets the system
// choose, and the chosen port is returned.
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
    // Raw mode passes every byte unchanged, with no line editing, echo or newline translation.
    cfmakeraw(&raw);
    char name[256] = {};
    if (::openpty(&d->ptyMaster, &d->ptySlave, name, &raw, nullptr) != 0)
        throw systemError("openpty");
    ::fcntl(d->ptyMaster, F_SETFD, FD_CLOEXEC);
    ::fcntl(d->ptySlave, F_SETFD, FD_CLOEXEC);
    // The simulator keeps its own slave open, so the master stays usable while
    // the program opens and closes the line for each request.
    m_thread = std::thread([this] { d->servePty(); });
    // The slave's device name, for the program under test to open.
    return QString::fromLocal8Bit(name);
}

QList<Payment> PinSim::payments() const {
    std::lock_guard lock(d->mutex);
    return d->payments;
}

QList<Payment> PinSim::requests() const {
    std::lock_guard lock(d->mutex);
    return d->requests;
}

// True once at least count payments are recorded, false when the time-out passes first.
bool PinSim::waitForPayments(int count, int timeoutMs) const {
    std::unique_lock lock(d->mutex);
    return d->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return d->payments.size() >= count; });
}

// Same as waitForPayments but counts every recorded request, including Login, repeats and
// FormatError.
bool PinSim::waitForRequests(int count, int timeoutMs) const {
    std::unique_lock lock(d->mutex);
    return d->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return d->requests.size() >= count; });
}

int PinSim::handled() const {
    std::lock_guard lock(d->mutex);
    return d->handled;
}

void PinSim::stop() {
    // Without a serving thread there is nothing to stop.
    if (!m_thread.joinable())
        return;
    // Order matters: the flag and the wake byte make every poll return, the serving thread is
    // joined so it can add no connection threads, then those are joined.
    d->stopping = true;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(d->wake[1], &byte, 1);
    m_thread.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(d->mutex);
        connections.swap(d->connections);
    }
    for (std::thread &connection : connections)
        connection.join();
    // A terminal that is switched off: the program's end of the line hangs up.
    for (int *fd : {&d->listener, &d->ptyMaster, &d->ptySlave}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

} // namespace pinsim
