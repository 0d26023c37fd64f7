// Both terminal drivers against the terminal simulator, over a real TCP
// connection and a real pseudo-terminal.

#include "core/Error.h"
#include "pin/OpiMessages.h"
#include "pin/PinTerminal.h"
#include "pinsim/PinSim.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tolvane;
using pinsim::Answer;

Q_DECLARE_METATYPE(pinsim::Answer)
Q_DECLARE_METATYPE(tolvane::PinTerminalKind)

namespace {

// Which transport a data row runs over. Rows store it as an int and tests cast it back. Tcp
// reaches the simulator through the network driver, Pty through the serial driver.
enum class Line { Tcp, Pty };

// The part of a PaymentOutcome the tests check, so every test compares a charged amount and a
// failure text in the same way.
struct Outcome {
    // Amount the driver reports as charged; rows that expect nothing compare it with
    // Currency::fromDouble(0.0) or a default Currency().
    Currency paid;
    QString failure; // empty when the payment ended without one
};

// A port nobody listens on at the moment, for the terminal's device requests.
quint16 freePort() {
    // Listening with no port lets the system pick one. The server closes when it leaves scope, so
    // the returned port is free once the function returns.
    QTcpServer server;
    server.listen(QHostAddress::Any);
    return server.serverPort();
}

// Each driver gets its own device-request port. devicePortTaken shows that a port already in use
// makes the driver refuse the payment.
Advanced networkAdvanced() {
    Advanced advanced;
    advanced.pinDevicePort = freePort();
    return advanced;
}

// Short limits where a test waits for one to pass.
PinDriverOptions testOptions() {
    PinDriverOptions options;
    // Rows that end in recovery wait through this limit, so it is kept at 1.5 s.
    options.recoveryTimeoutMs = 1500;
    return options;
}

// A driver and the settings through which it reaches its terminal.
struct Driver {
    // Owns the driver; settings is copied into each PaymentRequest by pay().
    std::unique_ptr<PinTerminal> terminal;
    TerminalSettings settings;
};

// The port is a double, as stored in settings.port, so unusableSettings can feed it 80.5 or 70000
// and check how the driver words the refusal.
Driver networkDriver(double port, const Advanced &advanced = networkAdvanced(),
                     const PinDriverOptions &options = {}) {
    // Settings start empty; the simulator runs on this machine, so the server is the loopback
    // address.
    Driver driver{createPinTerminal(PinTerminalKind::Network, advanced, options), {}};
    driver.settings.server = QStringLiteral("127.0.0.1");
    driver.settings.port = port;
    return driver;
}

Driver serialDriver(const Advanced &advanced, const PinDriverOptions &options = {}) {
    Driver driver{createPinTerminal(PinTerminalKind::Serial, advanced, options), {}};
    // A COM port of 0 is refused (the "COM0" row in unusableSettings), so a nonzero one is set.
    // The device path itself comes from advanced.pinSerialDevice.
    driver.settings.comPort = 1;
    return driver;
}

// Starts the simulator on the line and makes the driver that reaches it.
Driver terminalFor(pinsim::PinSim &sim, Line line,
                   const PinDriverOptions &options = testOptions()) {
    // For TCP, listenTcp returns the simulator's port. For a pty, openPty returns the device path
    // that the serial driver opens.
    if (line == Line::Tcp)
        return networkDriver(sim.listenTcp(), networkAdvanced(), options);
    Advanced advanced;
    advanced.pinSerialDevice = sim.openPty();
    return serialDriver(advanced, options);
}

// Only the amount changes per call. The driver reports problems in outcome.failure instead of
// throwing, which is why every test inspects that text.
Outcome pay(Driver &driver, Currency amount) {
    PaymentRequest request;
    request.amount = amount;
    request.terminal = driver.settings;
    const PaymentOutcome outcome = driver.terminal->pay(request);
    return {outcome.charged, outcome.failure};
}

// Adds one row per line, tcp first and pty second. Line is always pushed first, so every _data
// that uses this must declare the "line" column before the others.
void addLineRows(const char *name, const std::function<void(QTestData &)> &fill) {
    for (Line line : {Line::Tcp, Line::Pty}) {
        const char *kind = line == Line::Tcp ? "tcp" : "pty";
        // An empty name gives rows named plainly "tcp" and "pty"; otherwise rows read, for
        // example, "pty, declined".
        QTestData &row = *name ? QTest::addRow("%s, %s", kind, name) : QTest::newRow(kind);
        row << static_cast<int>(line);
        fill(row);
    }
}

} // namespace

class TestDrivers : public QObject {
    Q_OBJECT
private slots:
    // Columns: answer is what the simulator replies, and paidAmount overrides the amount it
    // reports (empty means the amount asked). deviceRequest makes it send a device request first,
    // prefix names its XML prefix, and paid and failure are the expected outcome.
    void payment_data() {
        QTest::addColumn<int>("line");
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<QString>("paidAmount");
        QTest::addColumn<bool>("deviceRequest");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<double>("paid");
        QTest::addColumn<QString>("failure");

        addLineRows("approved", [](QTestData &row) {
            // With paidAmount empty, the approved payment reports the 35.50 that payment() asks
            // for.
            row << Answer::Approve << QString() << false << QString() << 35.5 << QString();
        });
        addLineRows("declined", [](QTestData &row) {
            // A decline gives no failure text, only a paid amount of zero.
            row << Answer::Decline << QString() << false << QString() << 0.0 << QString();
        });
        addLineRows("another amount approved", [](QTestData &row) {
            // The simulator reports 20.00 although 35.50 was asked; the driver must take the
            // terminal's figure.
            row << Answer::Approve << QStringLiteral("20.00") << false << QString() << 20.0
                << QString();
        });
        addLineRows("device request first, prefixed", [](QTestData &row) {
            // The device request goes to the driver's device port before the answer. The "ifsf"
            // prefix checks that prefixed XML names are still read.
            row << Answer::Approve << QString() << true << QStringLiteral("ifsf") << 35.5
                << QString();
        });
        addLineRows("garbage", [](QTestData &row) {
            row << Answer::Garbage << QString() << false << QString() << 0.0
                << QStringLiteral("geen XML");
        });
        addLineRows("over-long answer", [](QTestData &row) {
            row << Answer::OverLong << QString() << false << QString() << 0.0
                << QStringLiteral("16777216 bytes");
        });
        addLineRows("dropped", [](QTestData &row) {
            row << Answer::Drop << QString() << false << QString() << 0.0
                << QStringLiteral("verbroken");
        });
    }
    // Every row pays 35.50. The expected failure is a fragment of the driver's text, not the whole
    // text.
    void payment() {
        QFETCH(int, line);
        QFETCH(Answer, answer);
        QFETCH(QString, paidAmount);
        QFETCH(bool, deviceRequest);
        QFETCH(QString, prefix);
        QFETCH(double, paid);
        QFETCH(QString, failure);

        pinsim::Behaviour behaviour;
        behaviour.answer = answer;
        behaviour.paidAmount = paidAmount;
        behaviour.deviceRequestFirst = deviceRequest;
        behaviour.prefix = prefix;
        pinsim::PinSim sim(behaviour);
        auto terminal = terminalFor(sim, static_cast<Line>(line));
        const Outcome outcome = pay(terminal, Currency::fromDouble(35.5));

        // Both checks are needed. contains() with an empty fragment is true for any text, so the
        // isEmpty comparison is what makes an empty expected failure mean no failure at all.
        QCOMPARE(outcome.failure.isEmpty(), failure.isEmpty());
        QVERIFY2(outcome.failure.contains(failure), qPrintable(outcome.failure));
        QCOMPARE(outcome.paid, Currency::fromDouble(paid));

        // Whatever the answer, the simulator must have logged the payment it received. 35.5 goes
        // out as the text "35.50" in EUR.
        QVERIFY(sim.waitForPayments(1, 5000));
        const pinsim::Payment request = sim.payments().at(0);
        QCOMPARE(request.kind, QStringLiteral("CardServiceRequest"));
        QCOMPARE(request.requestType, QStringLiteral("CardPayment"));
        QCOMPARE(request.totalAmount, QStringLiteral("35.50"));
        QCOMPARE(request.currency, QStringLiteral("EUR"));
        // True only for rows whose simulator sent a device request, showing the driver answered it
        // correctly on the device port.
        QCOMPARE(request.deviceResponseOk, deviceRequest);
    }

    // One serial line serves payment after payment: each payment opens and closes
    // it, and what an earlier one left unread does not confuse the next.
    void serialLineServesSeveralPayments() {
        // The first payment meets an over-long answer and fails. Waiting until the simulator has
        // logged it keeps the behaviour switch from racing that payment.
        pinsim::PinSim sim(pinsim::answering(Answer::OverLong));
        auto terminal = terminalFor(sim, Line::Pty);
        QVERIFY(!pay(terminal, Currency::fromWhole(5)).failure.isEmpty());
        QVERIFY(sim.waitForPayments(1, 5000));
        sim.setBehaviour(pinsim::answering(Answer::Approve));
        // A second payment on the same pty; leftover bytes of the over-long answer must not be
        // read as its answer.
        const Outcome second = pay(terminal, Currency::fromWhole(6));
        QVERIFY2(second.failure.isEmpty(), qPrintable(second.failure));
        QCOMPARE(second.paid, Currency::fromWhole(6));
    }

    // The customer may take longer than the connect time-out; a terminal that is
    // switched off while the customer is busy ends the wait.
    void slowCustomerAndDeadTerminal_data() {
        QTest::addColumn<int>("line");
        // The empty fill adds no columns, so there is one row per line, named tcp and pty.
        addLineRows("", [](QTestData &) {});
    }
    void slowCustomerAndDeadTerminal() {
        QFETCH(int, line);
        PinDriverOptions options;
        // The 200 ms connect limit is far below the 800 ms delay. The first block passes only if
        // that limit does not bound the wait for the customer's answer.
        options.connectTimeoutMs = 200;
        {
            pinsim::Behaviour slow;
            slow.delayMs = 800;
            pinsim::PinSim sim(slow);
            auto terminal = terminalFor(sim, static_cast<Line>(line), options);
            const Outcome outcome = pay(terminal, Currency::fromWhole(12));
            QVERIFY2(outcome.failure.isEmpty(), qPrintable(outcome.failure));
            QCOMPARE(outcome.paid, Currency::fromWhole(12));
        }
        {
            // Stall never answers. The thread stops the simulator 300 ms after it has logged the
            // payment, or after 10 s if it never does, so pay() always returns.
            pinsim::PinSim sim(pinsim::answering(Answer::Stall));
            // Bounds how long the driver tries to get the lost answer back once the line is gone.
            options.recoveryTimeoutMs = 1000;
            auto terminal = terminalFor(sim, static_cast<Line>(line), options);
            std::thread switchOff([&sim] {
                if (sim.waitForPayments(1, 10000))
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                sim.stop();
            });
            const Outcome outcome = pay(terminal, Currency::fromWhole(12));
            // Joined before the checks because the thread holds sim by reference, and sim must
            // outlive it.
            switchOff.join();
            // The answer is lost, and with the terminal off nobody can say what it
            // was.
            QVERIFY2(outcome.failure.contains(QStringLiteral("verbroken")) ||
                         outcome.failure.contains(QStringLiteral("weggevallen")),
                     qPrintable(outcome.failure));
            QVERIFY2(outcome.failure.contains(QStringLiteral("onbekend")),
                     qPrintable(outcome.failure));
            // Exactly one payment logged: recovery did not send the payment a second time.
            QCOMPARE(sim.payments().size(), 1);
        }
    }

    // An answer lost after the request went out is asked for again on a new
    // connection (a reopened line): the terminal's repeat decides; without it the
    // outcome is unknown and nothing is reported as paid.
    void lostAnswer_data() {
        QTest::addColumn<int>("line");
        QTest::addColumn<Answer>("answer");
        // Becomes the simulator's repeatLast, that is, whether it can answer a RepeatLastMessage
        // with the payment's answer.
        QTest::addColumn<bool>("remembers");
        QTest::addColumn<double>("paid");
        QTest::addColumn<QString>("failure");
        addLineRows("charged, answer lost: the repeat says paid", [](QTestData &row) {
            // The simulator charges and drops the line; the repeat then reports the charge, so
            // 35.50 counts as paid.
            row << Answer::ApproveThenDrop << true << 35.5 << QString();
        });
        addLineRows("charged, but the terminal remembers nothing", [](QTestData &row) {
            // The same charge, but the repeat has nothing to report, so the driver reports nothing
            // paid.
            row << Answer::ApproveThenDrop << false << 0.0
                << QStringLiteral("kent het verzoek niet");
        });
        addLineRows("half an answer, nothing charged", [](QTestData &row) {
            // Half a message arrives and nothing is charged. The result is an unknown outcome with
            // nothing paid.
            row << Answer::Truncate << true << 0.0 << QStringLiteral("onbekend");
        });
    }
    void lostAnswer() {
        QFETCH(int, line);
        QFETCH(Answer, answer);
        QFETCH(bool, remembers);
        QFETCH(double, paid);
        QFETCH(QString, failure);
        pinsim::Behaviour behaviour = pinsim::answering(answer);
        behaviour.repeatLast = remembers;
        pinsim::PinSim sim(behaviour);
        PinDriverOptions options = testOptions();
        options.paymentTimeoutMs = 1000; // a serial line keeps silent where TCP hangs up
        auto terminal = terminalFor(sim, static_cast<Line>(line), options);
        const Outcome outcome = pay(terminal, Currency::fromDouble(35.5));
        QCOMPARE(outcome.paid, Currency::fromDouble(paid));
        QCOMPARE(outcome.failure.isEmpty(), failure.isEmpty());
        QVERIFY2(outcome.failure.contains(failure), qPrintable(outcome.failure));
        // Every failure in this test must also carry the advice fragment, whatever its cause.
        if (!failure.isEmpty())
            QVERIFY2(outcome.failure.contains(QStringLiteral("Controleer op de betaalautomaat")),
                     qPrintable(outcome.failure));

        // requests() lists every request the simulator saw, the log-in and the repeat included, in
        // order.
        const QList<pinsim::Payment> requests = sim.requests();
        QStringList types;
        for (const pinsim::Payment &request : requests)
            types << request.requestType;
        // On a pty the truncated answer ends the exchange after Login and CardPayment, so the
        // repeat check below does not apply to that row.
        if (answer == Answer::Truncate && line == int(Line::Pty)) {
            // The line hung up with the half answer: no repeat could be asked.
            QCOMPARE(types, QStringList({"Login", "CardPayment"}));
            return;
        }
        // Only the first three are checked, so any request after the repeat does not fail the row.
        QCOMPARE(types.mid(0, 3), QStringList({"Login", "CardPayment", "RepeatLastMessage"}));
        // The repeat carries its own request id, not the payment's.
        QVERIFY(requests[2].requestId != requests[1].requestId);
    }

    // A serial line on which nothing answers, from the start or after the log-in:
    // the payment gives up within its limits and says what it knows.
    void silentSerialLine_data() {
        QTest::addColumn<bool>("answersLogin");
        // Each fragment must appear in the failure text, in any order.
        QTest::addColumn<QStringList>("failure");
        QTest::newRow("silent from the start: nothing charged")
            << false << QStringList{"Aanmelden", "antwoordde niet op tijd", "niets afgerekend"};
        QTest::newRow("silent once the payment went out: unknown")
            << true << QStringList{"antwoordde niet op tijd", "onbekend"};
    }
    void silentSerialLine() {
        QFETCH(bool, answersLogin);
        QFETCH(QStringList, failure);
        PinDriverOptions options = testOptions();
        // Limits kept short so that both rows give up within a few seconds.
        options.answerTimeoutMs = 500;
        options.paymentTimeoutMs = 800;
        options.recoveryTimeoutMs = 1000;
        pinsim::PinSim sim(pinsim::answering(Answer::Stall));
        // These stay -1 unless the test opens its own pty. They are closed only after pay() so the
        // line stays open but unread throughout the payment.
        int master = -1;
        int slave = -1;
        Advanced advanced;
        if (answersLogin) {
            advanced.pinSerialDevice = sim.openPty();
        } else {
            char name[256] = {};
            // openpty writes the slave's device name into the zero-filled buffer; that name is
            // what the driver opens, and nothing reads the master.
            QCOMPARE(::openpty(&master, &slave, name, nullptr, nullptr), 0);
            advanced.pinSerialDevice = QString::fromLocal8Bit(name);
        }
        Driver terminal = serialDriver(advanced, options);
        const Outcome outcome = pay(terminal, Currency::fromWhole(5));
        if (master >= 0) {
            ::close(master);
            ::close(slave);
        }
        // Nothing is reported as paid, whether the outcome is "nothing charged" or unknown.
        QCOMPARE(outcome.paid, Currency());
        for (const QString &fragment : failure)
            QVERIFY2(outcome.failure.contains(fragment), qPrintable(outcome.failure));
    }

    // The port for the terminal's device requests is taken (another payment runs):
    // the payment is refused before the terminal is asked anything.
    void devicePortTaken() {
        // The listener holds the port for the whole test, as another payment would.
        QTcpServer taken;
        QVERIFY(taken.listen(QHostAddress::Any));
        // A default simulator; the test only checks that it receives nothing.
        pinsim::PinSim sim;
        Advanced advanced;
        advanced.pinDevicePort = taken.serverPort();
        Driver terminal = networkDriver(sim.listenTcp(), advanced, testOptions());
        const Outcome outcome = pay(terminal, Currency::fromWhole(5));
        QVERIFY2(outcome.failure.contains(QStringLiteral("al in gebruik")),
                 qPrintable(outcome.failure));
        QCOMPARE(outcome.paid, Currency());
        // No request within 300 ms shows the refusal came before any contact with the terminal.
        QVERIFY(!sim.waitForRequests(1, 300));
    }

    // A terminal that cannot be reached fails at once or within the connect
    // time-out, never after the customer's time.
    void unreachableTerminal() {
        // A listener that accepts nothing and has a full queue drops every further
        // connection attempt unanswered, like a host that is off the network.
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // sin_port stays 0, so bind lets the system choose a port. getsockname then reads back
        // which one.
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&where), sizeof where), 0);
        QCOMPARE(::listen(listener, 0), 0);
        socklen_t length = sizeof where;
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&where), &length);
        const int queued = ::socket(AF_INET, SOCK_STREAM, 0);
        // This connect completes in the kernel queue although nothing accepts it. With a backlog
        // of 0 it fills the queue, so the driver's own attempt gets no reply.
        QCOMPARE(::connect(queued, reinterpret_cast<sockaddr *>(&where), sizeof where), 0);

        PinDriverOptions options;
        // The expected text names "0,3 seconden", this limit in seconds with a decimal comma.
        options.connectTimeoutMs = 300;
        // ntohs turns the port from network byte order into the number the settings take.
        Driver terminal = networkDriver(ntohs(where.sin_port), networkAdvanced(), options);
        const Outcome outcome = pay(terminal, Currency::fromWhole(1));
        ::close(queued);
        ::close(listener);
        // The sockets are closed only after pay() returns, so the queue stays full for the
        // driver's whole attempt.
        QVERIFY2(outcome.failure.contains(QStringLiteral("niet bereikbaar")),
                 qPrintable(outcome.failure));
        QVERIFY2(outcome.failure.contains(QStringLiteral("geen verbinding binnen 0,3 seconden")),
                 qPrintable(outcome.failure));
        QVERIFY2(outcome.failure.contains(QStringLiteral("niets afgerekend")),
                 qPrintable(outcome.failure));
    }

    // Settings that cannot lead to a terminal fail the payment with a description
    // that says why.
    void unusableSettings_data() {
        QTest::addColumn<PinTerminalKind>("kind");
        QTest::addColumn<QString>("device");
        QTest::addColumn<double>("port");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("failure");
        // Network rows fill port and server; serial rows put their COM number in the port column.
        const auto network = PinTerminalKind::Network;
        const auto serial = PinTerminalKind::Serial;
        QTest::newRow("port 0 (text without a number)")
            << network << QString() << 0.0 << "127.0.0.1"
            << "geen TCP-poort";
        QTest::newRow("port beyond 65535") << network << QString() << 70000.0 << "127.0.0.1"
                                           << "geen TCP-poort";
        QTest::newRow("fractional port") << network << QString() << 80.5 << "127.0.0.1"
                                         << "80,5 van de betaalautomaat is geen TCP-poort";
        // A server of a single space counts as no server.
        QTest::newRow("no server") << network << QString() << 80.0 << " "
                                   << "geen server";
        // Nothing listens on port 1 of the loopback address, so the connection is refused at once.
        QTest::newRow("nobody listening") << network << QString() << 1.0 << "127.0.0.1"
                                          << "niet bereikbaar: de verbinding werd geweigerd";
        // No device path and COM port 0: the failure must name COM0.
        QTest::newRow("no COM port chosen") << serial << QString() << 0.0 << QString() << "COM0";
        // 40000 does not fit a 16-bit COM number, and the failure names it as given.
        QTest::newRow("COM port beyond a 16-bit number")
            << serial << QString() << 40000.0 << QString() << "COM-poort 40000 bestaat niet";
        QTest::newRow("missing device")
            << serial << "/nonexistent/ttyPIN" << 1.0 << QString() << "kan niet worden geopend";
        QTest::newRow("not a serial line")
            << serial << "/dev/null" << 1.0 << QString() << "geen seriële lijn";
    }
    void unusableSettings() {
        QFETCH(PinTerminalKind, kind);
        QFETCH(QString, device);
        QFETCH(double, port);
        QFETCH(QString, server);
        QFETCH(QString, failure);
        // A free device port for every row, so network rows fail for their own reason and not
        // because the port is taken.
        Advanced advanced = networkAdvanced();
        advanced.pinSerialDevice = device;
        Driver driver{createPinTerminal(kind, advanced), {}};
        // The serial COM number is the port column cut to an int; the network port keeps the
        // double.
        if (kind == PinTerminalKind::Serial)
            driver.settings.comPort = static_cast<int>(port);
        else
            driver.settings.port = port;
        driver.settings.server = server;
        const Outcome outcome = pay(driver, Currency::fromWhole(1));
        QVERIFY2(outcome.failure.contains(failure), qPrintable(outcome.failure));
        QCOMPARE(outcome.paid, Currency());
    }

    // The program as scripts run it: the port or path on the first line (and in
    // the ready file), one line per payment, and an end after --once.
    void simulatorProgram_data() {
        QTest::addColumn<int>("line");
        // Command-line options for the simulator program; the test appends --once and the ready
        // file to them.
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<double>("paid");
        QTest::addColumn<QString>("logged");
        QTest::newRow("tcp") << int(Line::Tcp)
                             << QStringList{"--tcp", "0", "--answer", "decline", "--device-request"}
                             << 0.0 << "35.50 EUR: decline (device response ok)";
        // The program opens a pty and reports 20.00 as paid; its log names the 35.50 asked.
        QTest::newRow("pty") << int(Line::Pty) << QStringList{"--pty", "--paid", "20.00"} << 20.0
                             << "35.50 EUR: approve";
    }
    void simulatorProgram() {
        QFETCH(int, line);
        QFETCH(QStringList, options);
        QFETCH(double, paid);
        QFETCH(QString, logged);
        // The temporary directory and the ready file inside it are removed when the test ends.
        QTemporaryDir dir;
        const QString readyFile = dir.filePath(QStringLiteral("ready"));
        QProcess sim;
        // --once makes the program end after one payment, so waitForFinished below can return.
        sim.start(pinsim::programPath(),
                  options + QStringList{"--once", "--ready-file", readyFile});
        QVERIFY(sim.waitForStarted());
        // The first line the program writes is the port or the pty path, within 10 s.
        QVERIFY(sim.waitForReadyRead(10000));
        const QString where = QString::fromLocal8Bit(sim.readLine()).trimmed();
        QFile ready(readyFile);
        QVERIFY(ready.open(QIODevice::ReadOnly));
        // The ready file must hold the same text as that first line.
        QCOMPARE(QString::fromLocal8Bit(ready.readAll()).trimmed(), where);

        Advanced advanced = networkAdvanced();
        Driver terminal;
        if (line == int(Line::Tcp)) {
            // For TCP that first line is the port number.
            terminal = networkDriver(where.toDouble(), advanced);
        } else {
            advanced.pinSerialDevice = where;
            terminal = serialDriver(advanced);
        }
        const Outcome outcome = pay(terminal, Currency::fromDouble(35.5));
        QVERIFY2(outcome.failure.isEmpty(), qPrintable(outcome.failure));
        QCOMPARE(outcome.paid, Currency::fromDouble(paid));
        // After the one payment the program must exit by itself, normally and with code 0.
        QVERIFY(sim.waitForFinished(10000));
        QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
        QCOMPARE(sim.exitCode(), 0);
        // Standard output is read after the exit, so it holds the whole log, the payment's line
        // included.
        const QString log = QString::fromLocal8Bit(sim.readAllStandardOutput());
        QVERIFY2(log.contains(logged), qPrintable(log));
    }

    // The simulator is as strict as a terminal may be: a DeviceResponse that does
    // not echo what the protocol asks for fails the payment. A till of the test's
    // own answers channel 1 here, each answer altered as the row says.
    void simulatorRefusesIncompleteDeviceResponses_data() {
        // Each DeviceResponse has from replaced by to. An empty from leaves it complete.
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<QString>("answer");
        QTest::newRow("complete") << QByteArray() << QByteArray() << "approve";
        QTest::newRow("no SequenceID")
            << QByteArray(" SequenceID=") << QByteArray(" Sequence=") << "failure";
        QTest::newRow("no OutResult")
            << QByteArray(" OutResult=") << QByteArray(" Result=") << "failure";
        QTest::newRow("another RequestID")
            << QByteArray(" RequestID=\"") << QByteArray(" RequestID=\"9") << "failure";
        QTest::newRow("no Output elements")
            << QByteArray("<Output ") << QByteArray("<Other ") << "failure";
    }
    void simulatorRefusesIncompleteDeviceResponses() {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(QString, answer);
        QTcpServer till;
        // This server is the device port the simulator connects back to; the test plays the till
        // on it.
        QVERIFY(till.listen(QHostAddress::LocalHost));
        pinsim::Behaviour behaviour;
        behaviour.devicePort = till.serverPort();
        pinsim::PinSim sim(behaviour);
        QTcpSocket payment;
        // A raw socket sends the payment with no driver involved, so only the test's altered
        // answers reach the simulator.
        payment.connectToHost(QHostAddress::LocalHost, sim.listenTcp());
        QVERIFY(payment.waitForConnected(5000));
        // frame() puts a 4-byte big-endian length before the XML, the same header read back below.
        payment.write(opi::frame(opi::paymentRequest(Currency::fromWhole(5), "1", {})));
        // Every device request answered, altered, until the payment's answer comes.
        QByteArray answered;
        QElapsedTimer clock;
        clock.start();
        // Runs until at least a 4-byte header of the payment's answer has come in, or 20 s pass.
        // It checks for a device connection every 50 ms.
        while (answered.size() < 4 && clock.elapsed() < 20000) {
            if (till.waitForNewConnection(50)) {
                QTcpSocket *device = till.nextPendingConnection();
                QByteArray bytes;
                // Reads until the header and the whole body whose length it announces are in. For
                // example, a header of 120 means 124 bytes in all.
                while (bytes.size() < 4 ||
                       bytes.size() < 4 + qsizetype(qFromBigEndian<quint32>(bytes.constData()))) {
                    QVERIFY(device->waitForReadyRead(5000));
                    bytes += device->readAll();
                }
                // The body after the 4-byte header is parsed as the simulator's DeviceRequest.
                const opi::DeviceRequest request = opi::parse(bytes.mid(4)).device;
                QList<opi::OutputResult> outputs;
                // Every output is reported as shown, so only the row's alteration can make the
                // answer incomplete.
                for (const opi::DeviceOutput &output : request.outputs)
                    outputs << opi::OutputResult{output.target, QStringLiteral("Success")};
                QByteArray xml = opi::deviceResponse(request, QStringLiteral("Success"), outputs,
                                                     std::nullopt, {});
                if (!from.isEmpty()) {
                    // The pattern must be present, or a row could pass by replacing nothing.
                    QVERIFY(xml.contains(from));
                    xml.replace(from, to);
                }
                device->write(opi::frame(xml));
                QVERIFY(device->waitForBytesWritten(5000));
                // Each device request has its own connection, which is closed and freed once
                // answered.
                device->disconnectFromHost();
                delete device;
            }
            // Polls the payment socket briefly so its answer can end the loop.
            payment.waitForReadyRead(10);
            answered += payment.readAll();
        }
        QVERIFY(sim.waitForPayments(1, 5000));
        // The simulator records "approve" or "failure". Its device channel note starts with "bad
        // answer" exactly for the altered rows.
        QCOMPARE(sim.payments()[0].answer, answer);
        QCOMPARE(sim.payments()[0].deviceChannel.startsWith(QStringLiteral("bad answer")),
                 answer == QLatin1String("failure"));
    }

    // Only the serial and the network kind have a terminal.
    void kinds() {
        // Even empty Advanced settings give a driver for both kinds.
        QVERIFY(createPinTerminal(PinTerminalKind::Serial, {}));
        QVERIFY(createPinTerminal(PinTerminalKind::Network, {}));
        for (const auto kind :
             {PinTerminalKind::None, PinTerminalKind::Unchosen, static_cast<PinTerminalKind>(3)})
            QVERIFY_THROWS_EXCEPTION(Error, createPinTerminal(kind, {}));
    }
};

// Runs the tests with a QCoreApplication, which gives the event loop that sockets, timers and
// QProcess need without a GUI.
QTEST_GUILESS_MAIN(TestDrivers)
#include "tst_drivers.moc"
