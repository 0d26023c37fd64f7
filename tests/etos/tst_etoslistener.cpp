/*
 * Tests EtosListener over real local TCP connections: a CatalogueClient sends ETOSConnect XML, in
 * pieces when needed, and checks the answers it gets back, while article lists are posted through
 * CloudApi to a CloudSim simulator and failures land in a RecordingReporter. initTestCase starts
 * the simulator and builds one CloudApi that every listener shares. init then gives each test a
 * fresh, started listener on a free port with cleared requests, replies and reports, and cleanup
 * destroys it. The tests cover message framing across reads, one connection at a time, the stall
 * limit, resets, the buffer limit, a taken port and the external peer program.
 */
#include "RecordingReporter.h"
#include "cloud/CloudApi.h"
#include "cloudsim/CloudSim.h"
#include "core/Error.h"
#include "core/Labels.h"
#include "core/Reporter.h"
#include "etos/EtosListener.h"
#include "etospeer/EtosPeer.h"

#include <QProcess>
#include <QtTest>

#include <memory>
#include <sys/socket.h>

using namespace tolvane;
using etospeer::CatalogueClient;
using etospeer::waitFor;

namespace {

// Builds a request whose optional request XML goes just before </REQUEST>; message("5") is exactly
// kFive.
QByteArray message(const QByteArray &function, const QByteArray &request = {}) {
    return "<?xml version=\"1.0\" encoding=\"windows-1252\"?><ETOSConnect><HEAD><REQUEST>"
           "<FUNCTION>" +
           function + "</FUNCTION>" + request + "</REQUEST></HEAD></ETOSConnect>";
}

// The answer that the rows expect for function 1 and function 5 messages.
const QByteArray kStandard =
    "<?xml version=\"1.0\" encoding=\"windows-1252\"?><ETOSConnect><HEAD><RESPONSE>"
    "<ErrorCode>0</ErrorCode><ETEXT></ETEXT></RESPONSE></HEAD><BODY></BODY></ETOSConnect>";
// A function 2 answer is the request itself with its </HEAD> replaced by this RESPONSE block and
// an empty TNRINFO body.
const QByteArray kInsert = "<RESPONSE><ErrorCode>0</ErrorCode><ETEXT></ETEXT></RESPONSE></HEAD>"
                           "<BODY><TNRINFO><TNR></TNR><STOCK></STOCK><LOC></LOC><PRICE></PRICE>"
                           "</TNRINFO></BODY>";
const QByteArray kFive = message("5");

// The text is taken by value, so replace edits a copy; it replaces every </HEAD>, and each message
// built here has one.
QByteArray withInsert(QByteArray text) {
    return text.replace("</HEAD>", kInsert);
}

// l0 is three characters and each l(i) is ten references to l(i-1), so l9 would expand to 3×10^9
// characters; the row using it expects no answer and no report.
QByteArray billionLaughs() {
    QByteArray text = "<?xml version=\"1.0\"?><!DOCTYPE ETOSConnect [<!ENTITY l0 \"lol\">";
    for (int i = 1; i <= 9; ++i)
        text += "<!ENTITY l" + QByteArray::number(i) + " \"" +
                ("&l" + QByteArray::number(i - 1) + ";").repeated(10) + "\">";
    return text + "]><ETOSConnect><FUNCTION>5</FUNCTION>&l9;</ETOSConnect>";
}

} // namespace

class TestEtosListener : public QObject {
    Q_OBJECT

    CloudSim sim;
    // Declared before listener, so it is destroyed after it; every listener keeps a reference to
    // *cloud.
    std::unique_ptr<CloudApi> cloud;
    // The listener reads these through a lambda that returns a copy at each call, so a change made
    // here reaches it.
    Settings settings;
    // Every test compares its collected texts, so init clears them.
    RecordingReporter reporter;
    std::unique_ptr<EtosListener> listener;

    // Sends pieces one at a time, each taken in by the listener before the next.
    bool sendPieces(CatalogueClient &client, const QByteArrayList &pieces) {
        // The byte count is taken before each send and awaited to grow by the piece's size, so
        // each piece reaches the listener on its own read and a split row really tests framing;
        // false on a failed send or after 10 s.
        for (const QByteArray &piece : pieces) {
            const qint64 before = listener->bytesReceived();
            if (!client.send(piece))
                return false;
            if (!waitFor([&] { return listener->bytesReceived() >= before + piece.size(); }, 10000))
                return false;
        }
        return true;
    }

    // Bodies of every request the simulator received since init, in arrival order.
    QByteArrayList postedBodies() const {
        QByteArrayList bodies;
        for (const CloudSim::Request &request : sim.requests())
            bodies << request.body;
        return bodies;
    }

private slots:
    void initTestCase() {
        QVERIFY2(sim.start(), qPrintable(sim.errorString()));
        CloudConfig config;
        config.baseUrl = sim.baseUrl();
        config.caFile = sim.caFile();
        cloud = std::make_unique<CloudApi>(config);
        settings.accountKey = QStringLiteral("garage 1");
        // The & checks encoding: articleRequest expects serial=g%26h, and the space in the key
        // becomes '+'.
        settings.password = QStringLiteral("g&h");
        settings.workstationAddress = QStringLiteral("10.0.0.7");
    }

    void init() {
        sim.clearRequests();
        sim.resetReplies();
        reporter.texts.clear();
        Advanced advanced;
        advanced.etosListenPort = 0; // a free port, kept for the listener's life
        listener = std::make_unique<EtosListener>(
            reporter, [this] { return settings; }, advanced, *cloud);
        listener->start();
        QVERIFY(listener->isListening());
    }

    // Destroying the listener closes its port and connections before init builds the next one.
    void cleanup() { listener.reset(); }

    // Messages over a real connection. Every row ends with a function 5 message of
    // its own, so its answer shows that all answers before it have arrived.
    void conversation_data() {
        QTest::addColumn<QByteArrayList>("pieces");
        QTest::addColumn<QByteArrayList>("replies");
        QTest::addColumn<QByteArrayList>("posted");

        // kFive split at bytes 30 and 70, answered once.
        QTest::newRow("three pieces, one answer")
            << QByteArrayList{kFive.left(30), kFive.mid(30, 40), kFive.mid(70)}
            << QByteArrayList{kStandard} << QByteArrayList{};
        QTest::newRow("function 01 with two articles")
            << QByteArrayList{message("01", "<PARAMETER><TNR>1K0 129</TNR><DESCRIPT>Filter, lucht"
                                            "</DESCRIPT><QUAN>1</QUAN><PRICE>24.95</PRICE>"
                                            "</PARAMETER><PARAMETER><TNR>N-105</TNR><QUAN>4</QUAN>"
                                            "</PARAMETER>")}
            << QByteArrayList{kStandard}
            << QByteArrayList{"data=-128%091K0+129%09Filter%2C+lucht%091%0924.95%09%0D%0A"
                              "-128%09N-105%09%094%09%09%0D%0A"};
        QTest::newRow("function 1 without articles")
            << QByteArrayList{message("1")} << QByteArrayList{kStandard} << QByteArrayList{"data="};
        // The non-ASCII bytes are posted as they came, percent-encoded as %E9%80, without
        // conversion.
        QTest::newRow("function 1 in Windows-1252")
            << QByteArrayList{message("1", "<PARAMETER><DESCRIPT>Remklauw \xe9\x80</DESCRIPT>"
                                           "</PARAMETER>")}
            << QByteArrayList{kStandard}
            << QByteArrayList{"data=-128%09%09Remklauw+%E9%80%09%09%09%0D%0A"};
        const QByteArray two = message("2", "<TNR>\xe9\x80 4711</TNR>");
        QTest::newRow("function 2 split in two, in Windows-1252")
            << QByteArrayList{two.left(50), two.mid(50)} << QByteArrayList{withInsert(two)}
            << QByteArrayList{};
        QTest::newRow("function 5") << QByteArrayList{} << QByteArrayList{} << QByteArrayList{};
        // The lower-case marker is not taken as an end, so the text waits; the kFive that follows
        // ends it unparsable and it is dropped without answer or report.
        QTest::newRow("lower-case end marker waits; the next piece makes it unparsable")
            << QByteArrayList{"<etosconnect><FUNCTION>5</FUNCTION></etosconnect>", kFive}
            << QByteArrayList{} << QByteArrayList{};
        QTest::newRow("two messages in one write, answered in order")
            << QByteArrayList{two + kFive} << QByteArrayList{withInsert(two), kStandard}
            << QByteArrayList{};
        QTest::newRow("a message and the start of the next in one write")
            << QByteArrayList{kFive + two.left(30), two.mid(30)}
            << QByteArrayList{kStandard, withInsert(two)} << QByteArrayList{};
        QTest::newRow("an article list and a message in one write: posted, then both answered")
            << QByteArrayList{message("1", "<PARAMETER><TNR>7</TNR></PARAMETER>") + two}
            << QByteArrayList{kStandard, withInsert(two)}
            << QByteArrayList{"data=-128%097%09%09%09%09%0D%0A"};
        // One piece per byte of the function 2 message.
        QByteArrayList bytes;
        for (const char c : two)
            bytes << QByteArray(1, c);
        QTest::newRow("a message byte by byte")
            << bytes << QByteArrayList{withInsert(two)} << QByteArrayList{};
        QTest::newRow("entity expansion")
            << QByteArrayList{billionLaughs()} << QByteArrayList{} << QByteArrayList{};
        // Unparsable input gets no answer and no report, and the connection stays open.
        QTest::newRow("malformed") << QByteArrayList{"<ETOSConnect><A></ETOSConnect>"}
                                   << QByteArrayList{} << QByteArrayList{};
    }
    void conversation() {
        QFETCH(QByteArrayList, pieces);
        QFETCH(QByteArrayList, replies);
        QFETCH(QByteArrayList, posted);
        // Answers come in order, so the answer to this closing kFive proves every earlier one has
        // arrived; comparing received() with the joined replies also shows no extra bytes.
        pieces << kFive;
        replies << kStandard;

        CatalogueClient client;
        QVERIFY2(client.connectTo(listener->port()), qPrintable(client.errorString()));
        QVERIFY(sendPieces(client, pieces));
        QVERIFY(client.waitForReplies(int(replies.size()), 10000));
        QCOMPARE(client.replies(), replies);
        QCOMPARE(client.received(), replies.join());
        QCOMPARE(postedBodies(), posted);
        QCOMPARE(reporter.texts, QStringList{});
        QVERIFY(client.isConnected());
    }

    void articleRequest() {
        CatalogueClient client;
        QVERIFY(client.connectTo(listener->port()));
        QVERIFY(sendPieces(client, {message("1")}));
        QVERIFY(client.waitForReplies(1));
        const QList<CloudSim::Request> requests = sim.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("POST"));
        QCOMPARE(requests[0].target,
                 QByteArray("/card.php?action=setarticles&cdkey=garage+1&serial=g%26h"
                            "&ip=10.0.0.7"));
        QCOMPARE(requests[0].header("Content-Type"),
                 QByteArray("application/x-www-form-urlencoded"));
    }

    // The article list is lost, the failure reported, and the catalogue answered.
    void failedPostIsReportedAndAnswered() {
        CloudSim::Reply drop;
        drop.drop = true;
        sim.setReply(QStringLiteral("/card.php"), drop);
        CatalogueClient client;
        QVERIFY(client.connectTo(listener->port()));
        QVERIFY(sendPieces(client, {message("1", "<PARAMETER><TNR>1</TNR></PARAMETER>")}));
        QVERIFY(client.waitForReplies(1));
        QCOMPARE(client.replies(), QByteArrayList{kStandard});
        QCOMPARE(reporter.texts.size(), 1);
        QVERIFY2(reporter.texts[0].endsWith(labels::EtosRecvDataArrival + QStringLiteral(" - 0")),
                 qPrintable(reporter.texts[0]));
    }

    // A catalogue that connects and stays silent holds the listener; others are
    // refused until it goes, and then the listener serves again.
    void oneConnectionAtATime() {
        CatalogueClient silent;
        QVERIFY(silent.connectTo(listener->port()));
        // While it serves a connection the listener stops listening, which is why the second
        // connectTo fails.
        QVERIFY(waitFor([&] { return listener->isConnected(); }, 5000));
        QVERIFY(!listener->isListening());

        CatalogueClient second;
        QVERIFY(!second.connectTo(listener->port()));

        // The silent connection, which never began a message, is not cut during the wait.
        QTest::qWait(200);
        QVERIFY(sendPieces(silent, {kFive}));
        QVERIFY(silent.waitForReplies(1));
        silent.close();
        QVERIFY(waitFor([&] { return listener->isListening(); }, 5000));

        CatalogueClient third;
        QVERIFY2(third.connectTo(listener->port()), qPrintable(third.errorString()));
        QVERIFY(sendPieces(third, {kFive}));
        QVERIFY(third.waitForReplies(1));
        QCOMPARE(third.replies(), QByteArrayList{kStandard});
        QCOMPARE(reporter.texts, QStringList{});
    }

    // A message cut off by a closed connection goes with it: the next connection's
    // message is answered on its own.
    void cutMessageDoesNotSpoilTheNext() {
        const QByteArray two = message("2");
        CatalogueClient first;
        QVERIFY(first.connectTo(listener->port()));
        QVERIFY(sendPieces(first, {two.left(40)}));
        // The partial message waits in the buffer until the close, which must empty it.
        QCOMPARE(listener->strEtosBuffer(), QString::fromLatin1(two.left(40)));
        first.close();
        QVERIFY(waitFor([&] { return listener->isListening(); }, 5000));
        QVERIFY(listener->strEtosBuffer().isEmpty());

        CatalogueClient next;
        QVERIFY(next.connectTo(listener->port()));
        QVERIFY(sendPieces(next, {two}));
        QVERIFY(next.waitForReplies(1));
        QCOMPARE(next.replies(), QByteArrayList{withInsert(two)});
        QCOMPARE(reporter.texts, QStringList{});
    }

    // A catalogue that stops in the middle of a message is cut off after the stall
    // limit, and the next catalogue gets in; one that is quiet between whole
    // messages keeps its connection.
    void stalledConnectionIsClosed() {
        // The last constructor argument sets the stall limit, shortened here so the test runs
        // fast.
        constexpr int kLimitMs = 300;
        listener.reset();
        Advanced advanced;
        advanced.etosListenPort = 0;
        listener = std::make_unique<EtosListener>(
            reporter, [this] { return settings; }, advanced, *cloud, nullptr, kLimitMs);
        listener->start();

        CatalogueClient quiet;
        QVERIFY(quiet.connectTo(listener->port()));
        QVERIFY(sendPieces(quiet, {kFive}));
        QVERIFY(quiet.waitForReplies(1));
        // Four limits of quiet after a whole message leave the connection open.
        QTest::qWait(4 * kLimitMs);
        QVERIFY(quiet.isConnected());
        QVERIFY(listener->isConnected());
        // A started message followed by silence gets the connection closed after the limit, with
        // no answer and no report.
        QVERIFY(sendPieces(quiet, {kFive.left(25)}));
        QVERIFY(quiet.waitForDisconnected(10000));
        QVERIFY(waitFor([&] { return listener->isListening(); }, 5000));
        QVERIFY(listener->strEtosBuffer().isEmpty());
        QCOMPARE(quiet.replies(), QByteArrayList{kStandard});

        CatalogueClient next;
        QVERIFY2(next.connectTo(listener->port()), qPrintable(next.errorString()));
        QVERIFY(sendPieces(next, {kFive}));
        QVERIFY(next.waitForReplies(1));
        QCOMPARE(next.replies(), QByteArrayList{kStandard});
        QCOMPARE(reporter.texts, QStringList{});
    }

    // A connection reset by the catalogue brings the listener back as a close does.
    void resetConnectionRearms() {
        QTcpSocket rude;
        rude.connectToHost(QHostAddress(QHostAddress::LocalHost), listener->port());
        QVERIFY(waitFor([&] { return listener->isConnected(); }, 5000));
        // SO_LINGER on with a zero time makes abort() send a reset instead of an orderly close.
        const linger resetOnClose{1, 0};
        QCOMPARE(::setsockopt(int(rude.socketDescriptor()), SOL_SOCKET, SO_LINGER, &resetOnClose,
                              sizeof resetOnClose),
                 0);
        rude.abort();
        QVERIFY(waitFor([&] { return listener->isListening(); }, 5000));

        CatalogueClient next;
        QVERIFY2(next.connectTo(listener->port()), qPrintable(next.errorString()));
        QVERIFY(sendPieces(next, {kFive}));
        QVERIFY(next.waitForReplies(1));
    }

    // Megabytes without an end marker: memory stays bounded, one report, and the
    // listener answers again once the flood has ended in a marker.
    void floodWithoutEndMarker() {
        CatalogueClient client;
        QVERIFY(client.connectTo(listener->port()));
        // 16 chunks of 256 KiB make 4 MiB; the buffer stops at kBufferLimit and only one report is
        // made.
        const QByteArray chunk(256 * 1024, 'x');
        for (int i = 0; i < 16; ++i) // 4 MiB
            QVERIFY(sendPieces(client, {chunk}));
        QCOMPARE(listener->strEtosBuffer().size(), EtosMessageHandler::kBufferLimit);
        QCOMPARE(reporter.texts.size(), 1);
        QVERIFY(reporter.texts[0].endsWith(labels::EtosRecvDataArrival + QStringLiteral(" - 0")));

        // The first kFive ends the flood and the whole buffer is discarded unanswered; only the
        // second kFive is answered, so received() is exactly kStandard.
        QVERIFY(sendPieces(client, {kFive, kFive})); // the first ends the flood unparsed
        QVERIFY(client.waitForReplies(1, 10000));
        QCOMPARE(client.received(), kStandard);
        QVERIFY(listener->strEtosBuffer().isEmpty());
    }

    void portInUse() {
        Advanced advanced;
        // The port the running listener holds: start throws Error and the second listener never
        // listens.
        advanced.etosListenPort = listener->port();
        EtosListener other(
            reporter, [this] { return settings; }, advanced, *cloud);
        QVERIFY_THROWS_EXCEPTION(Error, other.start());
        QVERIFY(!other.isListening());
    }

    // The stand-in program as scripts drive it: pieces with pauses, replies printed
    // one per line, and a refusal while another catalogue is connected.
    void standInProgram() {
        const QString program = QStringLiteral(TOLVANE_ETOSPEER_PROGRAM);
        const QString port = QString::number(listener->port());
        QProcess send;
        // Three pieces sent 50 ms apart, then the program waits for two replies, which it prints
        // one per line.
        send.start(program, {"send", "--port", port, "--pause", "50", "--replies", "2",
                             "<ETOSConnect><HEAD><FUNCTION>2</FUNC", "TION></HEAD></ETOSConnect>",
                             QString::fromLatin1(kFive) + "\\r\\n"});
        QVERIFY(waitFor([&] { return send.state() == QProcess::NotRunning; }, 20000));
        QCOMPARE(send.exitCode(), 0);
        QCOMPARE(send.readAllStandardOutput(),
                 withInsert("<ETOSConnect><HEAD><FUNCTION>2</FUNCTION></HEAD></ETOSConnect>") +
                     '\n' + kStandard + '\n');

        CatalogueClient holder;
        QVERIFY(holder.connectTo(listener->port()));
        QVERIFY(waitFor([&] { return !listener->isListening(); }, 5000));
        QProcess refused;
        refused.start(program, {"send", "--port", port, QString::fromLatin1(kFive)});
        QVERIFY(waitFor([&] { return refused.state() == QProcess::NotRunning; }, 20000));
        // A refused connection makes the program exit with code 3.
        QCOMPARE(refused.exitCode(), 3);
    }
};

QTEST_GUILESS_MAIN(TestEtosListener)
#include "tst_etoslistener.moc"
