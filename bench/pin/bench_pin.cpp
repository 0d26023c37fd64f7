// One payment through the network terminal driver, from pay() to its
// return: the log-in, the payment, the terminal's display texts and its two
// receipts on channel 1, against the terminal simulator answering at once.
//
// Reference, same process and a second simulator of the same behaviour, runs
// alternating: the same conversation held by a plain client on one thread that
// blocks in poll() on its sockets (no event loop, no limits, no recovery, no
// receipt files) and answers channel 1 with the program's own message code. The
// ratio shows what the driver's way of waiting (the thread's events running,
// every wait under a limit) and keeping the receipts cost per payment.
//
//   bench-pin [payments] [--result]

#include "common/Measure.h"
#include "core/Error.h"
#include "pin/OpiMessages.h"
#include "pin/PinTerminal.h"
#include "pinsim/PinSim.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace tolvane;
using tolvane::bench::fail;
using tolvane::bench::median;

namespace {

// Passed as the program's name to every fail() call below.
const char *kName = "bench-pin";

// Loops because read() may return fewer bytes than asked. It returns false on end of stream (0) or
// an error (-1), possibly leaving data partly filled.
bool readAll(int fd, char *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, data + done, size - done);
        if (got <= 0)
            return false;
        done += size_t(got);
    }
    return true;
}

// MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE, which
// would end the process. Partial sends are continued from where they stopped.
bool writeAll(int fd, const QByteArray &bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t put =
            ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        done += put;
    }
    return true;
}

// A message is a 4-byte big-endian length followed by that many bytes. For example, the header 00
// 00 01 2C resizes xml to 300 bytes before reading the body. A zero length reads nothing and
// yields an empty xml with true.
bool readMessage(int fd, QByteArray *xml) {
    char header[4];
    if (!readAll(fd, header, 4))
        return false;
    xml->resize(qFromBigEndian<quint32>(header));
    return readAll(fd, xml->data(), size_t(xml->size()));
}

// Makes a blocking connect to the loopback address. On failure it closes the socket and returns
// -1, which exchange() treats as unreachable.
int connectTo(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The plain client: one thread that blocks in poll() on channel 0 and on every
// connection of channel 1, and answers each device request with every output done.
class PlainClient {
public:
    // Listens on the loopback port that the reference simulator is told to reach for channel 1
    // (behaviour.devicePort = referencePort in main). Any bind or listen failure ends the
    // benchmark.
    explicit PlainClient(quint16 devicePort) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(devicePort);
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0 ||
            ::listen(m_listener, 8) != 0)
            fail(kName, QStringLiteral("the reference cannot listen on port %1").arg(devicePort));
    }
    ~PlainClient() { ::close(m_listener); }

    // One request on a connection of its own, and its answer.
    QByteArray exchange(quint16 port, const QByteArray &request) {
        const int channel0 = connectTo(port);
        if (channel0 < 0 || !writeAll(channel0, opi::frame(request)))
            fail(kName, QStringLiteral("the reference client cannot reach the simulator"));
        std::vector<int> devices;
        QByteArray answer;
        for (;;) {
            std::vector<pollfd> fds{{channel0, POLLIN, 0}, {m_listener, POLLIN, 0}};
            for (int device : devices)
                fds.push_back({device, POLLIN, 0});
            if (::poll(fds.data(), nfds_t(fds.size()), 10000) <= 0)
                fail(kName, QStringLiteral("the simulator stopped answering the reference"));
            // As soon as channel 0 is readable, the answer is read and the loop ends. Device
            // connections still pending in that pass are not served but closed after the loop.
            if (fds[0].revents) {
                if (!readMessage(channel0, &answer))
                    fail(kName, QStringLiteral("the reference client lost the simulator"));
                break;
            }
            if (fds[1].revents)
                devices.push_back(::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC));
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                QByteArray xml;
                // A failed read (the simulator closed the connection) or a failed reply closes
                // that device connection and drops it from the poll set of the next pass.
                if (!readMessage(fds[i].fd, &xml) || !answerDevice(fds[i].fd, xml)) {
                    ::close(fds[i].fd);
                    devices.erase(std::find(devices.begin(), devices.end(), fds[i].fd));
                }
            }
        }
        for (int device : devices)
            ::close(device);
        ::close(channel0);
        return answer;
    }

private:
    // Reports every requested output target, and the request as a whole, as "Success" with no
    // further data.
    static bool answerDevice(int fd, const QByteArray &xml) {
        const opi::DeviceRequest request = opi::parse(xml).device;
        QList<opi::OutputResult> outputs;
        for (const opi::DeviceOutput &output : request.outputs)
            outputs << opi::OutputResult{output.target, QStringLiteral("Success")};
        return writeAll(fd, opi::frame(opi::deviceResponse(request, QStringLiteral("Success"),
                                                           outputs, std::nullopt, {})));
    }

    int m_listener = -1;
};

// The OS picks the port. The listener closes when server is destroyed on return, so the port is
// free for the later binds.
quint16 freePort() {
    QTcpServer server;
    server.listen(QHostAddress::Any);
    return server.serverPort();
}

double msSince(const QElapsedTimer &clock) {
    return double(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const bool result = arguments.contains(QStringLiteral("--result"));
    bool ok = true;
    // The count is the first argument unless that is --result. "bench-pin --result" gives 50,
    // "bench-pin 20" gives 20, and "bench-pin abc" sets ok to false and prints the usage.
    const int payments = arguments.size() > 1 && arguments[1] != QLatin1String("--result")
                             ? arguments[1].toInt(&ok)
                             : 50;
    if (!ok || payments < 1)
        fail(kName, QStringLiteral("usage: bench-pin [payments] [--result]"));

    const quint16 programPort = freePort();
    const quint16 referencePort = freePort();
    // One Behaviour configures both simulators. The program's simulator is built before any device
    // port is set and gets programPort through setBehaviour after the reference one was built with
    // referencePort.
    pinsim::Behaviour behaviour;
    behaviour.requireLogin = true;
    pinsim::PinSim program(behaviour);
    const quint16 programTerminal = program.listenTcp();
    behaviour.devicePort = referencePort;
    pinsim::PinSim reference(behaviour);
    const quint16 referenceTerminal = reference.listenTcp();
    behaviour.devicePort = programPort;
    program.setBehaviour(behaviour);
    PlainClient client(referencePort);

    QTemporaryDir receipts;
    Advanced advanced;
    // The driver's channel-1 port must match the device port the program's simulator was given
    // above.
    advanced.pinDevicePort = programPort;
    const Currency amount = Currency::fromDouble(35.5);

    QList<double> driverMs;
    QList<double> referenceMs;
    // Runs payments + 1 rounds and keeps all but the first. For example, 50 gives 51 rounds and 50
    // samples per side.
    for (int i = 0; i <= payments; ++i) {
        QElapsedTimer clock;
        clock.start();
        // A new terminal for each payment, so the driver's time includes creating it as well as
        // pay().
        auto terminal = createPinTerminal(PinTerminalKind::Network, advanced);
        PaymentRequest request;
        request.amount = amount;
        request.transactionId = i;
        request.terminal.server = QStringLiteral("127.0.0.1");
        request.terminal.port = programTerminal;
        request.receiptFolder = receipts.path();
        const PaymentOutcome outcome = terminal->pay(request);
        if (!outcome.failure.isEmpty())
            fail(kName, outcome.failure);
        const Currency paid = outcome.charged;
        // Taken before the amount check, so the check's cost is outside the measured time.
        const double driver = msSince(clock);
        if (paid != amount)
            fail(kName, QStringLiteral("the driver's payment was not approved"));

        clock.restart();
        opi::Identity identity;
        identity.workstationId = QStringLiteral("bench");
        // The reference time covers both exchanges, log-in then payment, each on its own channel-0
        // connection.
        client.exchange(referenceTerminal, opi::loginRequest(QStringLiteral("1"), identity));
        const opi::Response answer =
            opi::parse(
                client.exchange(referenceTerminal,
                                opi::paymentRequest(amount, QString::number(i + 2), identity)))
                .response;
        const double plain = msSince(clock);
        if (!opi::isResult(answer.overallResult, QLatin1String("Success")))
            fail(kName, QStringLiteral("the reference payment was not approved"));
        if (i > 0) { // the first of each opens what is opened once
            driverMs << driver;
            referenceMs << plain;
        }
    }
    // Only the last payment of each simulator is checked for a served channel 1.
    if (program.payments().last().deviceChannel != QLatin1String("ok") ||
        reference.payments().last().deviceChannel != QLatin1String("ok"))
        fail(kName, QStringLiteral("channel 1 was not served"));

    // A ratio above 1 means the driver took longer per payment than the plain client.
    const double driver = median(driverMs);
    const double plain = median(referenceMs);
    std::printf("payment with log-in, display texts and two receipts (median of %d)\n", payments);
    std::printf("  terminal driver:          %.2f ms\n", driver);
    std::printf("  plain blocking client:    %.2f ms\n", plain);
    std::printf("  ratio:                    %.2f\n", driver / plain);
    // --result adds one key=value line after the readable table.
    if (result)
        std::printf("result pin payments=%d driver_ms=%.2f reference_ms=%.2f ratio=%.2f\n",
                    payments, driver, plain, driver / plain);
    return 0;
}
