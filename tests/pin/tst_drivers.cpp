// Both terminal drivers against the terminal simulator, over a real TCP
// connection and a real pseudo-terminal.

#include "core/Error.h"
#include "pin/PinTerminal.h"
#include "pinsim/PinSim.h"

#include <QProcess>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tolvane;
using pinsim::Answer;

Q_DECLARE_METATYPE(pinsim::Answer)

namespace {

enum class Line { Tcp, Pty };

struct Outcome {
    Currency paid;
    QString failure; // empty when StartTransaction returned
};

// Starts the simulator on the line and makes the driver that reaches it.
std::unique_ptr<PinTerminal> terminalFor(pinsim::PinSim &sim, Line line,
                                         const PinDriverOptions &options = {}) {
    if (line == Line::Tcp) {
        const quint16 port = sim.listenTcp();
        auto terminal = createPinTerminal(kPinTerminalClient, {}, options);
        terminal->PortNr(port);
        terminal->Server(QStringLiteral("127.0.0.1"));
        return terminal;
    }
    Advanced advanced;
    advanced.pinSerialDevice = sim.openPty();
    auto terminal = createPinTerminal(kPinTerminalSerial, advanced, options);
    terminal->PortNr(1);
    return terminal;
}

Outcome pay(PinTerminal &terminal, Currency amount) {
    terminal.Amount(amount);
    try {
        return {terminal.StartTransaction(), {}};
    } catch (const Error &error) {
        return {{}, error.description()};
    }
}

void addLineRows(const char *name, const std::function<void(QTestData &)> &fill) {
    for (Line line : {Line::Tcp, Line::Pty}) {
        const char *kind = line == Line::Tcp ? "tcp" : "pty";
        QTestData &row = *name ? QTest::addRow("%s, %s", kind, name) : QTest::newRow(kind);
        row << static_cast<int>(line);
        fill(row);
    }
}

} // namespace

class TestDrivers : public QObject {
    Q_OBJECT
private slots:
    void payment_data() {
        QTest::addColumn<int>("line");
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<QString>("paidAmount");
        QTest::addColumn<bool>("deviceRequest");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<double>("paid");
        QTest::addColumn<QString>("failure");

        addLineRows("approved", [](QTestData &row) {
            row << Answer::Approve << QString() << false << QString() << 35.5 << QString();
        });
        addLineRows("declined", [](QTestData &row) {
            row << Answer::Decline << QString() << false << QString() << 0.0 << QString();
        });
        addLineRows("another amount approved", [](QTestData &row) {
            row << Answer::Approve << QStringLiteral("20.00") << false << QString() << 20.0
                << QString();
        });
        addLineRows("device request first, prefixed", [](QTestData &row) {
            row << Answer::Approve << QString() << true << QStringLiteral("ifsf") << 35.5
                << QString();
        });
        addLineRows("garbage", [](QTestData &row) {
            row << Answer::Garbage << QString() << false << QString() << 0.0
                << QStringLiteral("not XML");
        });
        addLineRows("over-long answer", [](QTestData &row) {
            row << Answer::OverLong << QString() << false << QString() << 0.0
                << QStringLiteral("16777216 bytes");
        });
        addLineRows("dropped", [](QTestData &row) {
            row << Answer::Drop << QString() << false << QString() << 0.0
                << QStringLiteral("closed");
        });
    }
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
        const Outcome outcome = pay(*terminal, Currency::fromDouble(35.5));

        QCOMPARE(outcome.failure.isEmpty(), failure.isEmpty());
        QVERIFY2(outcome.failure.contains(failure), qPrintable(outcome.failure));
        QCOMPARE(outcome.paid, Currency::fromDouble(paid));

        QVERIFY(sim.waitForPayments(1, 5000));
        const pinsim::Payment request = sim.payments().at(0);
        QCOMPARE(request.kind, QStringLiteral("CardServiceRequest"));
        QCOMPARE(request.requestType, QStringLiteral("CardPayment"));
        QCOMPARE(request.totalAmount, QStringLiteral("35.50"));
        QCOMPARE(request.currency, QStringLiteral("EUR"));
        QCOMPARE(request.deviceResponseOk, deviceRequest);
    }

    // One serial line serves payment after payment: each payment opens and closes
    // it, and what an earlier one left unread does not confuse the next.
    void serialLineServesSeveralPayments() {
        pinsim::PinSim sim(pinsim::answering(Answer::OverLong));
        auto terminal = terminalFor(sim, Line::Pty);
        QVERIFY(!pay(*terminal, Currency::fromWhole(5)).failure.isEmpty());
        QVERIFY(sim.waitForPayments(1, 5000));
        sim.setBehaviour(pinsim::answering(Answer::Approve));
        const Outcome second = pay(*terminal, Currency::fromWhole(6));
        QVERIFY2(second.failure.isEmpty(), qPrintable(second.failure));
        QCOMPARE(second.paid, Currency::fromWhole(6));
    }

    // The customer may take longer than the connect time-out; a terminal that is
    // switched off while the customer is busy ends the wait.
    void slowCustomerAndDeadTerminal_data() {
        QTest::addColumn<int>("line");
        addLineRows("", [](QTestData &) {});
    }
    void slowCustomerAndDeadTerminal() {
        QFETCH(int, line);
        PinDriverOptions options;
        options.connectTimeoutMs = 200;
        {
            pinsim::Behaviour slow;
            slow.delayMs = 800;
            pinsim::PinSim sim(slow);
            auto terminal = terminalFor(sim, static_cast<Line>(line), options);
            const Outcome outcome = pay(*terminal, Currency::fromWhole(12));
            QVERIFY2(outcome.failure.isEmpty(), qPrintable(outcome.failure));
            QCOMPARE(outcome.paid, Currency::fromWhole(12));
        }
        {
            pinsim::PinSim sim(pinsim::answering(Answer::Stall));
            auto terminal = terminalFor(sim, static_cast<Line>(line), options);
            std::thread switchOff([&sim] {
                if (sim.waitForPayments(1, 10000))
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                sim.stop();
            });
            const Outcome outcome = pay(*terminal, Currency::fromWhole(12));
            switchOff.join();
            QVERIFY2(outcome.failure.contains(QStringLiteral("closed")),
                     qPrintable(outcome.failure));
            QCOMPARE(sim.payments().size(), 1);
        }
    }

    // A terminal that cannot be reached fails at once or within the connect
    // time-out, never after the customer's time.
    void unreachableTerminal() {
        // A listener that accepts nothing and has a full queue drops every further
        // connection attempt unanswered, like a host that is off the network.
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&where), sizeof where), 0);
        QCOMPARE(::listen(listener, 0), 0);
        socklen_t length = sizeof where;
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&where), &length);
        const int queued = ::socket(AF_INET, SOCK_STREAM, 0);
        QCOMPARE(::connect(queued, reinterpret_cast<sockaddr *>(&where), sizeof where), 0);

        PinDriverOptions options;
        options.connectTimeoutMs = 300;
        auto terminal = createPinTerminal(kPinTerminalClient, {}, options);
        terminal->PortNr(ntohs(where.sin_port));
        terminal->Server(QStringLiteral("127.0.0.1"));
        const Outcome outcome = pay(*terminal, Currency::fromWhole(1));
        ::close(queued);
        ::close(listener);
        QVERIFY2(outcome.failure.contains(QStringLiteral("cannot be reached")),
                 qPrintable(outcome.failure));
        QVERIFY2(outcome.failure.contains(QStringLiteral("timed out"), Qt::CaseInsensitive),
                 qPrintable(outcome.failure));
    }

    // Settings that cannot lead to a terminal fail in StartTransaction with a
    // description that says why.
    void unusableSettings_data() {
        QTest::addColumn<QString>("progId");
        QTest::addColumn<QString>("device");
        QTest::addColumn<double>("port");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("failure");
        QTest::newRow("port 0 (text without a number)")
            << kPinTerminalClient << QString() << 0.0 << "127.0.0.1"
            << "not a TCP port";
        QTest::newRow("port beyond 65535")
            << kPinTerminalClient << QString() << 70000.0 << "127.0.0.1"
            << "not a TCP port";
        QTest::newRow("fractional port") << kPinTerminalClient << QString() << 80.5 << "127.0.0.1"
                                         << "not a TCP port";
        QTest::newRow("no server") << kPinTerminalClient << QString() << 80.0 << " "
                                   << "No PIN terminal server";
        QTest::newRow("nobody listening") << kPinTerminalClient << QString() << 1.0 << "127.0.0.1"
                                          << "cannot be reached";
        QTest::newRow("no COM port chosen")
            << kPinTerminalSerial << QString() << 0.0 << QString() << "COM0";
        QTest::newRow("missing device")
            << kPinTerminalSerial << "/nonexistent/ttyPIN" << 1.0 << QString() << "cannot open";
        QTest::newRow("not a serial line")
            << kPinTerminalSerial << "/dev/null" << 1.0 << QString() << "not a serial line";
    }
    void unusableSettings() {
        QFETCH(QString, progId);
        QFETCH(QString, device);
        QFETCH(double, port);
        QFETCH(QString, server);
        QFETCH(QString, failure);
        Advanced advanced;
        advanced.pinSerialDevice = device;
        auto terminal = createPinTerminal(progId, advanced);
        terminal->PortNr(port);
        if (!server.isNull())
            terminal->Server(server);
        const Outcome outcome = pay(*terminal, Currency::fromWhole(1));
        QVERIFY2(outcome.failure.contains(failure), qPrintable(outcome.failure));
    }

    // The program as scripts run it: the port or path on the first line (and in
    // the ready file), one line per payment, and an end after --once.
    void simulatorProgram_data() {
        QTest::addColumn<int>("line");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<double>("paid");
        QTest::addColumn<QString>("logged");
        QTest::newRow("tcp") << int(Line::Tcp)
                             << QStringList{"--tcp", "0", "--answer", "decline", "--device-request"}
                             << 0.0 << "35.50 EUR: decline (device response ok)";
        QTest::newRow("pty") << int(Line::Pty) << QStringList{"--pty", "--paid", "20.00"} << 20.0
                             << "35.50 EUR: approve";
    }
    void simulatorProgram() {
        QFETCH(int, line);
        QFETCH(QStringList, options);
        QFETCH(double, paid);
        QFETCH(QString, logged);
        QTemporaryDir dir;
        const QString readyFile = dir.filePath(QStringLiteral("ready"));
        QProcess sim;
        sim.start(pinsim::programPath(),
                  options + QStringList{"--once", "--ready-file", readyFile});
        QVERIFY(sim.waitForStarted());
        QVERIFY(sim.waitForReadyRead(10000));
        const QString where = QString::fromLocal8Bit(sim.readLine()).trimmed();
        QFile ready(readyFile);
        QVERIFY(ready.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromLocal8Bit(ready.readAll()).trimmed(), where);

        Advanced advanced;
        std::unique_ptr<PinTerminal> terminal;
        if (line == int(Line::Tcp)) {
            terminal = createPinTerminal(kPinTerminalClient, advanced);
            terminal->PortNr(where.toDouble());
            terminal->Server(QStringLiteral("127.0.0.1"));
        } else {
            advanced.pinSerialDevice = where;
            terminal = createPinTerminal(kPinTerminalSerial, advanced);
            terminal->PortNr(1);
        }
        const Outcome outcome = pay(*terminal, Currency::fromDouble(35.5));
        QVERIFY2(outcome.failure.isEmpty(), qPrintable(outcome.failure));
        QCOMPARE(outcome.paid, Currency::fromDouble(paid));
        QVERIFY(sim.waitForFinished(10000));
        QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
        QCOMPARE(sim.exitCode(), 0);
        const QString log = QString::fromLocal8Bit(sim.readAllStandardOutput());
        QVERIFY2(log.contains(logged), qPrintable(log));
    }

    void identifiers() {
        QVERIFY(createPinTerminal(QStringLiteral("QvrCCV.Vx570"), {}));
        QVERIFY(createPinTerminal(QStringLiteral("QvrCCV.Vx570Client"), {}));
        QVERIFY_THROWS_EXCEPTION(Error, createPinTerminal(QStringLiteral("QvrCCV.vx570"), {}));
        QVERIFY_THROWS_EXCEPTION(Error, createPinTerminal(QString(), {}));
        // The COM-port terminal has no server to set.
        QVERIFY_THROWS_EXCEPTION(
            Error, createPinTerminal(kPinTerminalSerial, {})->Server(QStringLiteral("x")));
    }
};

QTEST_GUILESS_MAIN(TestDrivers)
#include "tst_drivers.moc"
