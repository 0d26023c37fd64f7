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
    settings.optSoort = 1;
    settings.txtCDKey = QStringLiteral("AB 12&x");
    settings.txtSerial = QString::fromUtf8("geh\u20ACim=?");
    settings.LocalIP = QStringLiteral("192.168.1.20");
    return settings;
}

// The report for the account of baseSettings: key and password encoded, the
// address as it is.
QByteArray reportTarget(qint32 id, const char *amount) {
    return "/card.php?action=pin&cdkey=AB+12%26x&serial=geh%80im=%3F&id=" + QByteArray::number(id) +
           "&amount=" + amount + "&ip=192.168.1.20";
}

const QString kLabelEnd = QStringLiteral("Form frmMain_Form DoPin - 0");

} // namespace

class TestDoPin : public QObject {
    Q_OBJECT

    CloudSim m_cloud;
    std::unique_ptr<CloudApi> m_api;

    // Runs DoPin and returns the one report the service received.
    QByteArray runPayment(qint32 id, Currency amount, const Settings &settings,
                          const PinTerminalFactory &factory, RecordingReporter &reporter,
                          Currency *outcome = nullptr) {
        m_cloud.clearRequests();
        const PinServices services{[settings] { return settings; }, reporter, *m_api, factory};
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
    void init() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void cleanup() { m_cloud.resetReplies(); }

    void outcome_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("optSoort");
        QTest::addColumn<QString>("poort");
        QTest::addColumn<qint32>("id");
        QTest::addColumn<double>("returns");
        QTest::addColumn<QString>("fails");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("errors");

        const QString none;
        const QStringList serial{"create QvrCCV.Vx570", "PortNr 3", "Amount 35.5",
                                 "StartTransaction"};
        const QStringList client{"create QvrCCV.Vx570Client", "PortNr 8000", "Server 10.0.0.9",
                                 "Amount 35.5", "StartTransaction"};

        QTest::newRow("geen: no terminal, -2") << 0 << 1 << "8000" << 1047 << 35.5 << none << none
                                               << QStringList() << reportTarget(1047, "-2") << 0;
        QTest::newRow("geen in remote-desktop mode is reported too")
            << 0 << 0 << "8000" << 1047 << 35.5 << none << none << QStringList()
            << reportTarget(1047, "-2") << 0;
        QTest::newRow("COM-port terminal pays") << 1 << 1 << none << 1047 << 35.5 << none << none
                                                << serial << reportTarget(1047, "35.5") << 0;
        QTest::newRow("terminal server pays another amount")
            << 2 << 0 << "8000" << 1047 << 20.0 << none << none << client
            << reportTarget(1047, "20") << 0;
        QTest::newRow("nothing paid: -1") << 2 << 1 << "8000" << 1047 << 0.0 << none << none
                                          << client << reportTarget(1047, "-1") << 0;
        QTest::newRow("negative result unchanged, negative id with its sign")
            << 2 << 1 << "8000" << -5 << -7.25 << none << none << client
            << reportTarget(-5, "-7.25") << 0;
        QTest::newRow("regional decimal separator")
            << 2 << 1 << "8000" << 123456 << 12.5 << none << "nl_NL" << client
            << reportTarget(123456, "12,5") << 0;
        QStringList noPort = client;
        noPort[1] = QStringLiteral("PortNr 0");
        QTest::newRow("port text without a number sets 0")
            << 2 << 1 << "abc" << 1047 << 0.0 << none << none << noPort << reportTarget(1047, "-1")
            << 0;
        QTest::newRow("terminal cannot be created: -1, not the amount")
            << 1 << 1 << none << 1047 << 35.5 << "create" << none
            << QStringList{"create QvrCCV.Vx570"} << reportTarget(1047, "-1") << 1;
        QTest::newRow("StartTransaction fails: -1, not the amount")
            << 2 << 1 << "8000" << 1047 << 35.5 << "StartTransaction" << none << client
            << reportTarget(1047, "-1") << 1;
        QTest::newRow("a refused member is reported and the payment goes on")
            << 2 << 1 << "8000" << 1047 << 35.5 << "Server" << none << client
            << reportTarget(1047, "35.5") << 1;
        QTest::newRow("unknown kind: -1, no terminal")
            << 3 << 1 << "8000" << 1047 << 35.5 << none << none << QStringList()
            << reportTarget(1047, "-1") << 1;
        QTest::newRow("no kind stored: -1, no terminal")
            << -1 << 1 << "8000" << 1047 << 35.5 << none << none << QStringList()
            << reportTarget(1047, "-1") << 1;
    }
    void outcome() {
        QFETCH(int, kind);
        QFETCH(int, optSoort);
        QFETCH(QString, poort);
        QFETCH(qint32, id);
        QFETCH(double, returns);
        QFETCH(QString, fails);
        QFETCH(QString, locale);
        QFETCH(QStringList, calls);
        QFETCH(QByteArray, target);
        QFETCH(int, errors);

        if (!locale.isEmpty())
            QLocale::setDefault(QLocale(locale));
        Settings settings = baseSettings();
        settings.optSoort = optSoort;
        settings.cboPinType = kind;
        settings.cboPinPort = 2;
        settings.txtServer = QStringLiteral("10.0.0.9");
        settings.txtPoort = poort;
        Script script;
        script.fails = fails;
        script.returns = Currency::fromDouble(returns);
        RecordingReporter reporter;

        QCOMPARE(
            runPayment(id, Currency::fromDouble(35.5), settings, fakeFactory(script), reporter),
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
        settings.cboPinType = 0;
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
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("errors");
        QTest::newRow("terminal server approves")
            << 2 << int(pinsim::Answer::Approve) << reportTarget(1047, "35.5") << 0;
        QTest::newRow("COM-port terminal declines")
            << 1 << int(pinsim::Answer::Decline) << reportTarget(1047, "-1") << 0;
        QTest::newRow("terminal server answers garbage")
            << 2 << int(pinsim::Answer::Garbage) << reportTarget(1047, "-1") << 1;
        QTest::newRow("COM-port terminal hangs up")
            << 1 << int(pinsim::Answer::Drop) << reportTarget(1047, "-1") << 1;
    }
    void throughTheTerminal() {
        QFETCH(int, kind);
        QFETCH(int, answer);
        QFETCH(QByteArray, target);
        QFETCH(int, errors);

        pinsim::PinSim terminal(pinsim::answering(static_cast<pinsim::Answer>(answer)));
        Settings settings = baseSettings();
        settings.cboPinType = kind;
        Advanced advanced;
        if (kind == 2) {
            settings.txtServer = QStringLiteral("127.0.0.1");
            settings.txtPoort = QString::number(terminal.listenTcp());
        } else {
            settings.cboPinPort = 0;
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
