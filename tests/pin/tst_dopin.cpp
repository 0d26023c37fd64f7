// DoPin: the terminal chosen in the settings, the outcome rules, and the report
// as the cloud simulator received it.

#include "RecordingReporter.h"
#include "cloud/CloudApi.h"
#include "cloudsim/CloudSim.h"
#include "core/Error.h"
#include "pin/DoPin.h"
#include "pinsim/PinSim.h"

#include <QtTest>

using namespace tolvane;

Q_DECLARE_METATYPE(tolvane::PinTerminalKind)
Q_DECLARE_METATYPE(tolvane::ConnectionMode)

namespace {

// What the fake terminal was asked, and which member fails.
struct Script {
    QString fails; // "create", "PortNr", "Server", "Amount" or "StartTransaction"
    Currency returns;
    QStringList calls;
};

class FakeTerminal : public PinTerminal {
public:
    explicit FakeTerminal(Script &script) : m_script(script) {}
    void PortNr(double value) override {
        call(QStringLiteral("PortNr ") + numberText(value, QLocale::c()));
    }
    void Server(const QString &value) override { call(QStringLiteral("Server ") + value); }
    void Amount(Currency value) override {
        call(QStringLiteral("Amount ") + value.toText(QLocale::c()));
    }
    Currency StartTransaction() override {
        call(QStringLiteral("StartTransaction"));
        return m_script.returns;
    }

private:
    void call(const QString &what) {
        m_script.calls << what;
        if (what.section(QLatin1Char(' '), 0, 0) == m_script.fails)
            throw Error(QStringLiteral("refused"));
    }
    Script &m_script;
};

PinTerminalFactory fakeFactory(Script &script) {
    return [&script](const QString &progId) -> std::unique_ptr<PinTerminal> {
        script.calls << QStringLiteral("create ") + progId;
        if (script.fails == QLatin1String("create"))
            throw Error(QStringLiteral("cannot create"));
        return std::make_unique<FakeTerminal>(script);
    };
}

Settings baseSettings() {
    Settings settings;
    settings.connection = ConnectionMode::Cloud;
    settings.accountKey = QStringLiteral("AB 12&x");
    settings.password = QString::fromUtf8("geh\u20ACim=?");
    settings.workstationAddress = QStringLiteral("192.168.1.20");
    return settings;
}

// The report for the account of baseSettings: key and password encoded, the
// address as it is.
QByteArray reportTarget(qint32 id, const char *amount) {
    return "/card.php?action=pin&cdkey=AB+12%26x&serial=geh%80im=%3F&id=" + QByteArray::number(id) +
           "&amount=" + amount + "&ip=192.168.1.20";
}

const QString kLabelEnd = QStringLiteral("Form frmMain_Form DoPin - 0");

// The system locale the program read at start-up, unless a case says otherwise.
const QLocale kUsLocale(QLocale::English, QLocale::UnitedStates);

} // namespace

class TestDoPin : public QObject {
    Q_OBJECT

    CloudSim m_cloud;
    std::unique_ptr<CloudApi> m_api;

    // Runs DoPin under the given system locale and returns the one report the
    // service received.
    QByteArray runPayment(qint32 id, Currency amount, const Settings &settings,
                          const PinTerminalFactory &factory, RecordingReporter &reporter,
                          Currency *outcome = nullptr, const QLocale &locale = kUsLocale) {
        m_cloud.clearRequests();
        PinServices services{[settings] { return settings; }, reporter, *m_api, factory};
        services.locale = locale;
        const Currency result = DoPin(id, amount, services);
        if (outcome)
            *outcome = result;
        if (!m_cloud.waitForRequests(1, 5000))
            return "(no report)";
        const auto requests = m_cloud.requests();
        if (requests.size() != 1 || requests[0].method != "GET" || !requests[0].body.isEmpty())
            return "(not one plain GET)";
        return requests[0].target;
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_cloud.start(), qPrintable(m_cloud.errorString()));
        CloudConfig config;
        config.baseUrl = m_cloud.baseUrl();
        config.caFile = m_cloud.caFile();
        m_api = std::make_unique<CloudApi>(config);
    }
    // The outcome is written in the locale the program hands over, never in the
    // process default: the default here has a decimal comma, the usual case a point.
    void init() { QLocale::setDefault(QLocale(QLocale::Dutch, QLocale::Netherlands)); }
    void cleanup() { m_cloud.resetReplies(); }

    void outcome_data() {
        QTest::addColumn<PinTerminalKind>("kind");
        QTest::addColumn<ConnectionMode>("connection");
        QTest::addColumn<QString>("terminalPort");
        QTest::addColumn<qint32>("id");
        QTest::addColumn<double>("returns");
        QTest::addColumn<QString>("fails");
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("errors");

        using Kind = PinTerminalKind;
        const auto cloud = ConnectionMode::Cloud;
        const auto remote = ConnectionMode::RemoteDesktop;
        const QString none;
        const QLocale us = kUsLocale;
        const QLocale dutch(QLocale::Dutch, QLocale::Netherlands);
        const QStringList serial{"create QvrCCV.Vx570", "PortNr 3", "Amount 35.5",
                                 "StartTransaction"};
        const QStringList client{"create QvrCCV.Vx570Client", "PortNr 8000", "Server 10.0.0.9",
                                 "Amount 35.5", "StartTransaction"};

        QTest::newRow("geen: no terminal, -2")
            << Kind::None << cloud << "8000" << 1047 << 35.5 << none << us << QStringList()
            << reportTarget(1047, "-2") << 0;
        QTest::newRow("geen in remote-desktop mode is reported too")
            << Kind::None << remote << "8000" << 1047 << 35.5 << none << us << QStringList()
            << reportTarget(1047, "-2") << 0;
        QTest::newRow("COM-port terminal pays")
            << Kind::Serial << cloud << none << 1047 << 35.5 << none << us << serial
            << reportTarget(1047, "35.5") << 0;
        QTest::newRow("terminal server pays another amount")
            << Kind::Network << remote << "8000" << 1047 << 20.0 << none << us << client
            << reportTarget(1047, "20") << 0;
        QTest::newRow("nothing paid: -1") << Kind::Network << cloud << "8000" << 1047 << 0.0 << none
                                          << us << client << reportTarget(1047, "-1") << 0;
        QTest::newRow("negative result unchanged, negative id with its sign")
            << Kind::Network << cloud << "8000" << -5 << -7.25 << none << us << client
            << reportTarget(-5, "-7.25") << 0;
        QTest::newRow("regional decimal separator")
            << Kind::Network << cloud << "8000" << 123456 << 12.5 << none << dutch << client
            << reportTarget(123456, "12,5") << 0;
        QStringList noPort = client;
        noPort[1] = QStringLiteral("PortNr 0");
        QTest::newRow("port text without a number sets 0")
            << Kind::Network << cloud << "abc" << 1047 << 0.0 << none << us << noPort
            << reportTarget(1047, "-1") << 0;
        QTest::newRow("terminal cannot be created: -1, not the amount")
            << Kind::Serial << cloud << none << 1047 << 35.5 << "create" << us
            << QStringList{"create QvrCCV.Vx570"} << reportTarget(1047, "-1") << 1;
        QTest::newRow("StartTransaction fails: -1, not the amount")
            << Kind::Network << cloud << "8000" << 1047 << 35.5 << "StartTransaction" << us
            << client << reportTarget(1047, "-1") << 1;
        QTest::newRow("a refused member is reported and the payment goes on")
            << Kind::Network << cloud << "8000" << 1047 << 35.5 << "Server" << us << client
            << reportTarget(1047, "35.5") << 1;
        QTest::newRow("unknown kind: -1, no terminal")
            << static_cast<Kind>(3) << cloud << "8000" << 1047 << 35.5 << none << us
            << QStringList() << reportTarget(1047, "-1") << 1;
        QTest::newRow("no kind stored: -1, no terminal")
            << Kind::Unchosen << cloud << "8000" << 1047 << 35.5 << none << us << QStringList()
            << reportTarget(1047, "-1") << 1;
    }
    void outcome() {
        QFETCH(PinTerminalKind, kind);
        QFETCH(ConnectionMode, connection);
        QFETCH(QString, terminalPort);
        QFETCH(qint32, id);
        QFETCH(double, returns);
        QFETCH(QString, fails);
        QFETCH(QLocale, locale);
        QFETCH(QStringList, calls);
        QFETCH(QByteArray, target);
        QFETCH(int, errors);

        Settings settings = baseSettings();
        settings.connection = connection;
        settings.pinTerminal = kind;
        settings.comPort = 3;
        settings.terminalServer = QStringLiteral("10.0.0.9");
        settings.terminalPort = terminalPort;
        Script script;
        script.fails = fails;
        script.returns = Currency::fromDouble(returns);
        RecordingReporter reporter;

        QCOMPARE(runPayment(id, Currency::fromDouble(35.5), settings, fakeFactory(script), reporter,
                            nullptr, locale),
                 target);
        QCOMPARE(script.calls, calls);
        QCOMPARE(reporter.texts.size(), errors);
        for (const QString &text : reporter.texts)
            QVERIFY2(text.endsWith(kLabelEnd), qPrintable(text));
    }

    // A report the service never answers is reported, and the payment ends.
    void reportFails() {
        CloudSim::Reply drop;
        drop.drop = true;
        m_cloud.setReply(QStringLiteral("*"), drop);
        Settings settings = baseSettings();
        settings.pinTerminal = PinTerminalKind::None;
        RecordingReporter reporter;
        Script script;
        Currency outcome;
        QCOMPARE(runPayment(7, Currency::fromWhole(1), settings, fakeFactory(script), reporter,
                            &outcome),
                 reportTarget(7, "-2"));
        QCOMPARE(outcome, kPinNoTerminal);
        QCOMPARE(reporter.texts.size(), 1);
        QVERIFY2(reporter.texts[0].endsWith(kLabelEnd), qPrintable(reporter.texts[0]));
        QVERIFY2(!reporter.texts[0].contains(QStringLiteral("geh")), "no password in the box");
    }

    // The real drivers, a simulated terminal and the cloud simulator together.
    void throughTheTerminal_data() {
        QTest::addColumn<PinTerminalKind>("kind");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("errors");
        QTest::newRow("terminal server approves")
            << PinTerminalKind::Network << int(pinsim::Answer::Approve)
            << reportTarget(1047, "35.5") << 0;
        QTest::newRow("COM-port terminal declines")
            << PinTerminalKind::Serial << int(pinsim::Answer::Decline) << reportTarget(1047, "-1")
            << 0;
        QTest::newRow("terminal server answers garbage")
            << PinTerminalKind::Network << int(pinsim::Answer::Garbage) << reportTarget(1047, "-1")
            << 1;
        QTest::newRow("COM-port terminal hangs up")
            << PinTerminalKind::Serial << int(pinsim::Answer::Drop) << reportTarget(1047, "-1")
            << 1;
    }
    void throughTheTerminal() {
        QFETCH(PinTerminalKind, kind);
        QFETCH(int, answer);
        QFETCH(QByteArray, target);
        QFETCH(int, errors);

        pinsim::PinSim terminal(pinsim::answering(static_cast<pinsim::Answer>(answer)));
        Settings settings = baseSettings();
        settings.pinTerminal = kind;
        Advanced advanced;
        if (kind == PinTerminalKind::Network) {
            settings.terminalServer = QStringLiteral("127.0.0.1");
            settings.terminalPort = QString::number(terminal.listenTcp());
        } else {
            settings.comPort = 1;
            advanced.pinSerialDevice = terminal.openPty();
        }
        RecordingReporter reporter;
        QCOMPARE(runPayment(1047, Currency::fromDouble(35.5), settings,
                            pinTerminalFactory(advanced), reporter),
                 target);
        QCOMPARE(reporter.texts.size(), errors);
        QCOMPARE(terminal.payments().size(), 1);
        QCOMPARE(terminal.payments()[0].totalAmount, QStringLiteral("35.50"));
    }
};

QTEST_GUILESS_MAIN(TestDoPin)
#include "tst_dopin.moc"
