// The whole program started the way the web application starts it, through a
// tolvane:// address, and the resident program's article listener: build/tolvane
// against the payment terminal simulator, the catalogue stand-in and the cloud
// simulator.
#include "ProgramUnderTest.h"
#include "cloudsim/CloudSim.h"
#include "etospeer/EtosPeer.h"
#include "pinsim/PinSim.h"

#include <QDir>
#include <QStandardPaths>
#include <QtTest>

using namespace tolvane;

namespace {

QList<CloudSim::Request> pinReports(const CloudSim &sim) {
    QList<CloudSim::Request> reports;
    for (const CloudSim::Request &request : sim.requests())
        if (request.query.startsWith("action=pin&"))
            reports << request;
    return reports;
}

// Where the program keeps payment reports it could not send.
QString outboxFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Tolvane/outbox");
}

QStringList keptReports() {
    return QDir(outboxFolder()).entryList({QStringLiteral("*.pin")}, QDir::Files, QDir::Name);
}

// Where the program keeps the receipts the terminal hands it.
QString receiptFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Tolvane/receipts");
}

QStringList receiptFiles() {
    return QDir(receiptFolder()).entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name);
}

QByteArray etosMessage(const QByteArray &function, const QByteArray &request = {}) {
    return "<?xml version=\"1.0\" encoding=\"windows-1252\"?><ETOSConnect><HEAD><REQUEST>"
           "<FUNCTION>" +
           function + "</FUNCTION>" + request + "</REQUEST></HEAD></ETOSConnect>";
}

} // namespace

Q_DECLARE_METATYPE(pinsim::Behaviour)

class TestCommands : public QObject {
    Q_OBJECT

    CloudSim m_sim;

    // A configured cloud-mode program pointed at the simulators.
    void configure(ProgramUnderTest &program, int pinType, quint16 terminalPort = 0) {
        program.setSetting("Settings", "Type", "1");
        program.setSetting("Settings", "CDKey", "Qvr-7");
        program.setSetting("Pin", "Type", QString::number(pinType));
        program.setSetting("Pin", "CCVClientServer", "127.0.0.1");
        program.setSetting("Pin", "CCVClientPoort", QString::number(terminalPort));
        program.setAdvanced("CloudUrl", m_sim.baseUrl());
        program.setAdvanced("CaFile", m_sim.caFile());
    }

    // Runs one command start to its end.
    static void runCommand(ProgramUnderTest &program, const QString &command) {
        QVERIFY(program.start({command}));
        QVERIFY(program.waitForExit(60000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_sim.start(), qPrintable(m_sim.errorString()));
        // The outcome is written with the regional decimal separator.
        qputenv("LC_NUMERIC", "nl_NL.UTF-8");
        QString error;
        QVERIFY2(ProgramUnderTest::storePassword("w8&w", &error), qPrintable(error));
    }
    void init() {
        m_sim.resetReplies();
        m_sim.clearRequests();
        QDir(outboxFolder()).removeRecursively();
        QDir(receiptFolder()).removeRecursively();
        QDir(ProgramUnderTest().cardFolder()).removeRecursively(); // made by resident starts
    }

    // One payment on a terminal server, its report, and nothing resident: the
    // card folder is never made. A command that does not say plainly what to
    // charge charges nothing.
    void payment_data() {
        QTest::addColumn<pinsim::Behaviour>("terminal");
        QTest::addColumn<bool>("channel1");
        QTest::addColumn<int>("pinType");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QByteArray>("reported");  // id and amount of the report; "" for none
        QTest::addColumn<QStringList>("messages"); // a fragment of each box, in order
        QTest::addColumn<int>("payments");         // payment requests the terminal got
        QTest::addColumn<int>("receipts");

        pinsim::Behaviour otherAmount;
        otherAmount.paidAmount = "20.00";
        const QStringList none;
        const QString unknown = QStringLiteral("onbekend");
        const QString refused = QStringLiteral("wordt niet uitgevoerd");
        QTest::newRow("approved: texts to the till, receipts kept")
            << pinsim::Behaviour() << true << 2 << "tolvane://pin/1047/35.50"
            << QByteArray("id=1047&amount=35,5") << none << 1 << 2;
        QTest::newRow("declined: the cashier told why")
            << pinsim::answering(pinsim::Answer::Decline) << true << 2 << "tolvane://pin/1048/12"
            << QByteArray("id=1048&amount=-1") << QStringList{"niet gelukt"} << 1 << 0;
        QTest::newRow("a different amount paid")
            << otherAmount << false << 2 << "tolvane://pin/-5/35" << QByteArray("id=-5&amount=20")
            << none << 1 << 0;
        QTest::newRow("no terminal") << pinsim::Behaviour() << false << 0 << "TOLVANE://pin/9/10.75"
                                     << QByteArray("id=9&amount=-2") << none << 0 << 0;
        QTest::newRow("terminal answers garbage")
            << pinsim::answering(pinsim::Answer::Garbage) << false << 2 << "tolvane://pin/11/5"
            << QByteArray("id=11&amount=-1") << QStringList{unknown} << 1 << 0;
        QTest::newRow("terminal hangs up")
            << pinsim::answering(pinsim::Answer::Drop) << false << 2 << "tolvane://pin/12/5"
            << QByteArray("id=12&amount=-1") << QStringList{unknown} << 1 << 0;
        QTest::newRow("answer lost, the terminal repeats it")
            << pinsim::answering(pinsim::Answer::ApproveThenDrop) << true << 2
            << "tolvane://pin/13/5" << QByteArray("id=13&amount=5") << none << 1 << 2;
        QTest::newRow("decimal comma: nothing charged, -1 reported")
            << pinsim::Behaviour() << false << 2 << "tolvane://pin/1057/35,50"
            << QByteArray("id=1057&amount=-1") << QStringList{refused} << 0 << 0;
        QTest::newRow("decimal comma, no terminal: -1, not -2")
            << pinsim::Behaviour() << false << 0 << "TOLVANE://pin/9/10,75"
            << QByteArray("id=9&amount=-1") << QStringList{refused} << 0 << 0;
        QTest::newRow("escaped digits: nothing charged, no id to report")
            << pinsim::Behaviour() << false << 2 << "tolvane://pin/%31%30%35%33/3%35.50"
            << QByteArray() << QStringList{refused} << 0 << 0;
        QTest::newRow("an amount of 1e20: nothing charged, -1 reported")
            << pinsim::Behaviour() << false << 2 << "tolvane://pin/1059/1e20"
            << QByteArray("id=1059&amount=-1") << QStringList{refused} << 0 << 0;
        QTest::newRow("an amount of zero: the terminal is not asked")
            << pinsim::Behaviour() << false << 2 << "tolvane://pin/1060/0.00"
            << QByteArray("id=1060&amount=-1") << QStringList{"0 kan niet"} << 0 << 0;
    }
    void payment() {
        QFETCH(pinsim::Behaviour, terminal);
        QFETCH(bool, channel1);
        QFETCH(int, pinType);
        QFETCH(QString, command);
        QFETCH(QByteArray, reported);
        QFETCH(QStringList, messages);
        QFETCH(int, payments);
        QFETCH(int, receipts);
        const quint16 devicePort = ProgramUnderTest::freePort();
        if (channel1)
            terminal.devicePort = devicePort;
        pinsim::PinSim pinsim(terminal);
        const quint16 port = pinsim.listenTcp();
        ProgramUnderTest program;
        configure(program, pinType, port);
        program.setAdvanced("PinDevicePort", QString::number(devicePort));
        runCommand(program, command);

        const QList<CloudSim::Request> reports = pinReports(m_sim);
        QCOMPARE(reports.size(), reported.isEmpty() ? 0 : 1);
        if (!reported.isEmpty()) {
            QCOMPARE(reports[0].method, QByteArray("GET"));
            QVERIFY2(reports[0].query.startsWith("action=pin&cdkey=Qvr-7&serial=w8%26w&" +
                                                 reported + "&ip="),
                     reports[0].query.constData());
        }
        QCOMPARE(m_sim.requests().size(), reports.size());
        QCOMPARE(pinsim.payments().size(), payments);
        if (channel1 && payments > 0)
            QCOMPARE(pinsim.payments().last().deviceChannel, QStringLiteral("ok"));
        // The boxes, not what the libraries log beside them.
        static const QRegularExpression box(QStringLiteral("^(information|warning|critical): "));
        const QStringList shown = program.messages().filter(box);
        QVERIFY2(shown.size() == messages.size(), qPrintable(shown.join(QLatin1Char('\n'))));
        for (qsizetype i = 0; i < messages.size(); ++i)
            QVERIFY2(shown[i].contains(messages[i]), qPrintable(shown[i]));
        QCOMPARE(receiptFiles().size(), receipts);
        for (const QString &name : receiptFiles())
            QVERIFY2(name.contains(command.section('/', 3, 3) + "-"), qPrintable(name));
        QVERIFY(!QFileInfo::exists(program.cardFolder()));
        QVERIFY(keptReports().isEmpty());
    }

    // A report the service did not get waits in the outbox and goes out, once, with
    // the next start of the program, after that start's own payment: the customer
    // at the terminal never waits for old reports.
    void unsentReportGoesOutWithTheNextStart() {
        ProgramUnderTest program;
        configure(program, 0);
        m_sim.setReply("*", {QByteArray(), 200, 0, true}); // the service hangs up
        runCommand(program, "tolvane://pin/501/1");
        QCOMPARE(program.messages().size(), 1);
        QVERIFY2(program.messages()[0].contains("bewaard"), qPrintable(program.messages()[0]));
        QCOMPARE(keptReports().size(), 1);
        QFileInfo kept(outboxFolder() + "/" + keptReports()[0]);
        QCOMPARE(kept.permissions() & (QFile::ReadGroup | QFile::ReadOther),
                 QFileDevice::Permissions());

        m_sim.resetReplies();
        m_sim.clearRequests();
        QTest::qWait(1100); // the first back-off step
        runCommand(program, "tolvane://pin/502/1");
        QCOMPARE(program.messages(), QStringList());
        const QList<CloudSim::Request> reports = pinReports(m_sim);
        QCOMPARE(reports.size(), 2);
        QVERIFY(reports[0].query.contains("&id=502&amount=-2&"));
        QVERIFY(reports[1].query.contains("&id=501&amount=-2&"));
        QVERIFY(keptReports().isEmpty());

        m_sim.clearRequests();
        runCommand(program, "tolvane://etos/XYZ1"); // any later start: nothing left
        QCOMPARE(pinReports(m_sim).size(), 0);
    }

    // The resident program delivers a kept report on a tick once the service is
    // back, without being started again.
    void residentProgramDeliversOnItsTick() {
        ProgramUnderTest program;
        configure(program, 0);
        m_sim.setReply("*", {QByteArray(), 200, 0, true});
        runCommand(program, "tolvane://pin/601/3");
        QCOMPARE(keptReports().size(), 1);

        QVERIFY(program.start()); // its start-up attempt fails too: the service is down
        QVERIFY(program.waitFor([&] { return !program.trayWindowId().isEmpty(); }));
        QVERIFY(program.waitFor([&] { return !pinReports(m_sim).isEmpty(); }));
        m_sim.clearRequests(); // the failed attempt
        m_sim.resetReplies();
        QVERIFY(program.waitFor([&] { return !pinReports(m_sim).isEmpty(); }, 60000));
        QVERIFY(program.waitFor([&] { return keptReports().isEmpty(); }));
        QTest::qWait(2500);
        QCOMPARE(pinReports(m_sim).size(), 1);
        QVERIFY(pinReports(m_sim)[0].query.contains("&id=601&amount=-2&"));
        QVERIFY(program.isRunning());
        // The failed attempt at start-up is not shown again.
        QCOMPARE(program.messages(), QStringList());
        program.stop();
    }

    // A catalogue command sends the model request to the catalogue and ends.
    void catalogueCommand_data() {
        QTest::addColumn<QString>("chassis");
        QTest::addColumn<bool>("sent");
        QTest::newRow("known prefix") << "WVWZZZ1JZXW000001" << true;
        QTest::newRow("markup in the number") << "WVW<&>\"1" << true;
        QTest::newRow("unknown prefix") << "XYZ123" << false;
    }
    void catalogueCommand() {
        QFETCH(QString, chassis);
        QFETCH(bool, sent);
        etospeer::CatalogueServer catalogue;
        QVERIFY2(catalogue.listen(), qPrintable(catalogue.errorString()));
        ProgramUnderTest program;
        configure(program, 0);
        program.setAdvanced("EtosCatalogPort", QString::number(catalogue.port()));
        QVERIFY(program.start({"tolvane://etos/" + chassis}));
        // The catalogue runs on this thread: serve it while the program runs.
        QVERIFY(program.waitForExit(60000));
        etospeer::waitFor([&] { return catalogue.requests().size() == (sent ? 1 : 0); }, 2000);
        QCOMPARE(program.exitCode(), 0);
        if (!sent) {
            QCOMPARE(program.messages(),
                     QStringList{"warning: Geen ETOS-chassisnummer: " + chassis});
            QCOMPARE(catalogue.connectionCount(), 0);
            return;
        }
        QCOMPARE(program.messages(), QStringList());
        QCOMPARE(catalogue.requests().size(), 1);
        const QByteArray request = catalogue.requests()[0];
        QVERIFY2(request.startsWith("<?xml version=\"1.0\" encoding=\"WINDOWS-1252\"?>"),
                 request.constData());
        QVERIFY(request.endsWith("\r\n"));
        QCOMPARE(request.count('\n'), 1);
        QByteArray escaped = chassis.toLatin1();
        escaped.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;");
        QVERIFY2(request.contains(escaped), request.constData());
        QVERIFY(QDir(program.cardFolder()).exists() == false);
    }

    // The resident program answers the catalogue on its listening port and posts
    // an article list to the service before it replies.
    void residentListenerAnswersTheCatalogue() {
        const quint16 port = ProgramUnderTest::freePort();
        ProgramUnderTest program;
        configure(program, 0);
        program.setAdvanced("EtosListenPort", QString::number(port));
        QVERIFY(program.start());
        QVERIFY(program.waitFor([&] { return !program.trayWindowId().isEmpty(); }));

        etospeer::CatalogueClient catalogue;
        QVERIFY(program.waitFor([&] { return catalogue.connectTo(port, 1000); }));
        const QByteArray list = etosMessage(
            "1", "<PARAMETER><TNR>1K0 129</TNR><DESCRIPT>Filter, lucht</DESCRIPT><QUAN>1</QUAN>"
                 "<PRICE>24.95</PRICE></PARAMETER>");
        // In two pieces, the end marker split between them.
        QVERIFY(catalogue.send(list.left(list.size() - 5)));
        QVERIFY(catalogue.send(list.right(5)));
        QVERIFY(catalogue.waitForReplies(1, 60000));
        QVERIFY(catalogue.replies()[0].contains("<ErrorCode>0</ErrorCode>"));
        QList<CloudSim::Request> posted;
        for (const CloudSim::Request &request : m_sim.requests())
            if (request.query.startsWith("action=setarticles&"))
                posted << request;
        QCOMPARE(posted.size(), 1);
        QVERIFY2(posted[0].query.startsWith("action=setarticles&cdkey=Qvr-7&serial=w8%26w&ip="),
                 posted[0].query.constData());
        QCOMPARE(posted[0].body,
                 QByteArray("data=-128%091K0+129%09Filter%2C+lucht%091%0924.95%09%0D%0A"));

        // Function 2 on the same connection: the reply carries the article insert.
        QVERIFY(catalogue.send(etosMessage("2")));
        QVERIFY(catalogue.waitForReplies(2, 60000));
        QVERIFY(catalogue.replies()[1].contains("<TNRINFO>"));

        // After the catalogue has gone, the next one is served again.
        catalogue.close();
        etospeer::CatalogueClient next;
        QVERIFY(program.waitFor([&] { return next.connectTo(port, 1000); }));
        QVERIFY(next.send(etosMessage("5")));
        QVERIFY(next.waitForReplies(1, 60000));
        QCOMPARE(program.messages(), QStringList());
        program.stop();
    }
};

QTEST_GUILESS_MAIN(TestCommands)
#include "tst_commands.moc"
