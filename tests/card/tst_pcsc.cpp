#include "RecordingReporter.h"
#include "card/CardLink.h"
#include "card/CardReader.h"
#include "card/ReaderWatcher.h"
#include "card/RegistrationRecord.h"
#include "cloud/CloudApi.h"
#include "cloudsim/CloudSim.h"
#include "core/CardFiles.h"
#include "pcscd/PcscdHarness.h"
#include "pcscd/VirtualCardProcess.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <winscard.h>

#include <atomic>

using namespace tolvane;
using namespace tolvane::testing;

namespace {

const QString kCardFailure =
    QStringLiteral("Fout in kaart. Probeer de kaart opnieuw in te steken.");
const QString kTransmitFailure =
    QStringLiteral("Fout tijdens verzenden naar kaart. Probeer de kaart opnieuw in te steken. ");

const QStringList kSequence{"00A404000BA0000004564556522D303100",
                            "00A4020402D00100",
                            "00B0000000",
                            "00A4020402D01100",
                            "00B0000000",
                            "00A4020402D02100",
                            "00B0000000"};

// Another program's connection to the reader, shared or exclusive.
class OtherProgram {
public:
    OtherProgram() { SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_context); }
    ~OtherProgram() {
        release();
        SCardReleaseContext(m_context);
    }
    LONG connect(const QString &reader, DWORD share) {
        DWORD protocol = 0;
        return SCardConnect(m_context, reader.toLatin1().constData(), share,
                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &m_card, &protocol);
    }
    void release() {
        if (m_card)
            SCardDisconnect(m_card, SCARD_LEAVE_CARD);
        m_card = 0;
    }

private:
    SCARDCONTEXT m_context = 0;
    SCARDHANDLE m_card = 0;
};

VirtualCardOptions cardOut(const QString &cardFile = QString(),
                           const QStringList &commands = QStringList(), bool t0Only = false) {
    VirtualCardOptions options;
    options.cardFile = cardFile;
    options.inserted = false;
    options.commands = commands;
    options.t0Only = t0Only;
    return options;
}

} // namespace

class TestPcsc : public QObject {
    Q_OBJECT

    PcscdHarness pcscd;
    VirtualCardProcess card{pcscd};
    std::unique_ptr<QTemporaryDir> folder;
    RecordingReporter reporter;
    Settings settings; // RDP mode unless a test says otherwise
    CloudSim sim;
    std::unique_ptr<CloudApi> cloud;

    // What the card files hold now; a missing file reads as "missing".
    QList<QByteArray> cardFiles() const {
        QList<QByteArray> contents;
        for (const QString &name : cardFileNames()) {
            QFile file(cardFilePath(folder->path(), name));
            contents << (file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("missing"));
        }
        return contents;
    }

    CardReader reader(CardLink &link) {
        return CardReader(
            link, reporter, [this] { return settings; }, folder->path(),
            [this](const Settings &s, const QString &record) {
                cloud->cardRecord(Account::from(s), record);
            },
            QLocale::c());
    }

    QStringList commandsSeen(const QList<VirtualCardProcess::Exchange> &exchanges) {
        QStringList commands;
        for (const auto &exchange : exchanges)
            commands << QString::fromLatin1(exchange.command.toHex().toUpper());
        return commands;
    }

private slots:
    void initTestCase() {
        QVERIFY2(pcscd.start(), qPrintable(pcscd.errorString()));
        QVERIFY2(sim.start(), qPrintable(sim.errorString()));
        CloudConfig config;
        config.baseUrl = sim.baseUrl();
        config.caFile = sim.caFile();
        config.connectTimeoutMs = 5000;
        config.stallTimeoutMs = 5000;
        cloud = std::make_unique<CloudApi>(config);
    }

    void init() {
        folder = std::make_unique<QTemporaryDir>();
        reporter.clear();
        settings = Settings();
        settings.accountKey = QStringLiteral("K-1234");
        settings.password = QStringLiteral("geheim&1 2");
        settings.workstationAddress = QStringLiteral("192.168.1.20");
        sim.clearRequests();
        sim.resetReplies();
    }

    void cleanup() {
        card.stop();
        QVERIFY(waitForCard(pcscd.readerName(), false));
    }

    void startListeningChoosesTheFirstReader() {
        CardLink link;
        QVERIFY(link.SC_StartListening(false));
        QVERIFY(link.hasContext());
        QCOMPARE(link.readerName(), pcscd.readerName());
        QVERIFY(link.readerName().startsWith("Virtual PCD"));
        QVERIFY(reporter.texts.isEmpty());
    }

    void pollTimerGuardsTheContext() {
        CardLink link;
        QVERIFY(!link.SC_StartListening(true)); // the poll loop runs
        QVERIFY(!link.hasContext());
        QVERIFY(link.readerName().isEmpty());

        QVERIFY(link.SC_StartListening(false));
        // A second start gives the first context back and opens a new one.
        QVERIFY(link.SC_StartListening(false));
        QVERIFY(link.hasContext());
        QCOMPARE(link.SC_StopListening(), false);
        QVERIFY(!link.hasContext());
        QCOMPARE(link.readerName(), pcscd.readerName()); // only start-up sets the reader

        // Without a context, stopping changes nothing.
        CardLink later;
        QCOMPARE(later.SC_StopListening(), false);
        QVERIFY(reporter.texts.isEmpty());
    }

    void cardsThatCannotBeConnected_data() {
        QTest::addColumn<QString>("situation");
        QTest::newRow("empty reader") << "empty";
        QTest::newRow("card offers only T=0") << "t0";
        QTest::newRow("card held exclusively by another program") << "exclusive";
    }
    void cardsThatCannotBeConnected() {
        QFETCH(QString, situation);
        QVERIFY2(card.start(cardOut({}, {}, situation == "t0")), qPrintable(card.errorString()));
        if (situation != "empty")
            QVERIFY2(card.insert(pcscd.readerName()), qPrintable(card.errorString()));
        OtherProgram other;
        if (situation == "exclusive")
            QCOMPARE(other.connect(pcscd.readerName(), SCARD_SHARE_EXCLUSIVE), SCARD_S_SUCCESS);

        CardLink link;
        QVERIFY(link.SC_StartListening(false));
        link.countFailedAttempt();
        link.countFailedAttempt();
        CardReader read = reader(link);
        QVERIFY(!link.SC_CardPresent());
        QVERIFY(!read.SC_ReadCard());
        QVERIFY(!read.SC_ReadCard());
        QCOMPARE(link.readRetries(), qint16(2));
        QVERIFY(reporter.texts.isEmpty());
        QCOMPARE(cardFiles(), QList<QByteArray>(3, "missing"));
        QVERIFY(card.takeExchanges().isEmpty());
    }

    void presenceOfACard_data() {
        QTest::addColumn<QString>("cardFile");
        QTest::newRow("registration card") << QString();
        QTest::newRow("another card") << QStringLiteral(CARD_FIXTURES "/payment.card");
    }
    void presenceOfACard() {
        QFETCH(QString, cardFile);
        QVERIFY2(card.start(cardOut(cardFile)), qPrintable(card.errorString()));
        QVERIFY2(card.insert(pcscd.readerName()), qPrintable(card.errorString()));
        CardLink link;
        QVERIFY(link.SC_StartListening(false));
        QVERIFY(link.SC_CardPresent());
        // The probe gave its connection back: another program can now take the card alone.
        OtherProgram other;
        QCOMPARE(other.connect(pcscd.readerName(), SCARD_SHARE_EXCLUSIVE), SCARD_S_SUCCESS);
        other.release();

        QVERIFY(card.remove(pcscd.readerName()));
        QVERIFY(!link.SC_CardPresent());
        QVERIFY(!link.cardSwapped());
        QVERIFY(reporter.texts.isEmpty());
    }

    void readsTheCard() {
        QVERIFY2(card.start(cardOut()), qPrintable(card.errorString()));
        QVERIFY2(card.insert(pcscd.readerName()), qPrintable(card.errorString()));
        CardLink link;
        QVERIFY(link.SC_StartListening(false));
        CardReader read = reader(link);
        QVERIFY(read.SC_ReadCard());
        QCOMPARE(link.readRetries(), qint16(0));
        QVERIFY2(reporter.texts.isEmpty(), qPrintable(reporter.texts.join('\n')));

        const auto exchanges = card.takeExchanges();
        QCOMPARE(commandsSeen(exchanges), kSequence);
        // Each file holds the whole answer to its READ BINARY, status word included.
        const QList<QByteArray> files = cardFiles();
        QCOMPARE(files[0], exchanges[2].response + "\r\n");
        QCOMPARE(files[1], exchanges[4].response + "\r\n");
        QCOMPARE(files[2], exchanges[6].response + "\r\n");
        for (const QByteArray &file : files)
            QVERIFY(file.endsWith(QByteArray::fromHex("90000D0A")));
        QCOMPARE(files[0].size(), 226 + 2);

        // The connection was given back: another program can take the card alone.
        OtherProgram other;
        QCOMPARE(other.connect(pcscd.readerName(), SCARD_SHARE_EXCLUSIVE), SCARD_S_SUCCESS);
        // Remote-desktop mode: files only, nothing sent.
        QVERIFY(sim.requests().isEmpty());
    }

    void cloudModePostsTheRecord_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("dropped");
        QTest::newRow("accepted") << 200 << false;
        QTest::newRow("error status goes unnoticed") << 500 << false;
        QTest::newRow("no reply at all") << 0 << true;
    }
    void cloudModePostsTheRecord() {
        QFETCH(int, status);
        QFETCH(bool, dropped);
        CloudSim::Reply reply;
        reply.status = dropped ? 200 : status;
        reply.drop = dropped;
        sim.setReply(QStringLiteral("/card.php"), reply);
        settings.connection = ConnectionMode::Cloud;

        QVERIFY2(card.start(cardOut()), qPrintable(card.errorString()));
        QVERIFY2(card.insert(pcscd.readerName()), qPrintable(card.errorString()));
        CardLink link;
        QVERIFY(link.SC_StartListening(false));
        CardReader read = reader(link);
        QVERIFY(read.SC_ReadCard());
        QCOMPARE(link.readRetries(), qint16(0));

        const auto requests = sim.requests();
        QCOMPARE(requests.size(), 1);
        const CloudSim::Request &request = requests[0];
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/card.php"));
        QCOMPARE(request.query,
                 QByteArray("action=set&cdkey=K-1234&serial=geheim%261+2&ip=192.168.1.20"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        // The body is the record of the bytes in the card files.
        const QList<QByteArray> files = cardFiles();
        RecordingReporter quiet;
        const QString record = registrationRecord(files[0].chopped(2), files[1].chopped(2),
                                                  files[2].chopped(2), quiet, QLocale::c());
        QCOMPARE(request.body, QByteArray("data=") + UrlEncode(record).toLatin1());
        QVERIFY(record.startsWith(QStringLiteral("{\"kenteken\": \"HX-512-K\",")));
        QVERIFY(record.contains(QStringLiteral("\"plaats\": \"Utrecht\",\"postcode\": \"1234 AB\","
                                               "\"adres\": \"Kerkstraat 5\"")));

        if (dropped) {
            QCOMPARE(reporter.texts.size(), 1);
            QCOMPARE(reporter.icons[0], MessageIcon::Warning);
            QVERIFY(
                reporter.texts[0].endsWith(QStringLiteral("Form HOOFDFORM_Form SC_ReadCard - 0")));
        } else {
            QVERIFY2(reporter.texts.isEmpty(), qPrintable(reporter.texts.join('\n')));
        }
    }

    void failingCards_data() {
        QTest::addColumn<QString>("cardFile");
        QTest::addColumn<QStringList>("commands");
        QTest::addColumn<QString>("message");   // empty: none; ends in "-": and a code
        QTest::addColumn<QStringList>("files"); // per file: "read", or the hex it holds
        QTest::addColumn<int>("exchanges");

        const QStringList read{"read", "read", "read"};
        const QStringList empty{"", "", ""};
        QTest::newRow("four failures, then read")
            << QString() << QStringList{"fail 00A4020402D00100 6A82 4"} << QString() << read
            << 4 * 2 + 7;
        QTest::newRow("fifth failure") << QString() << QStringList{"fail 00A4020402D00100 6A82 5"}
                                       << kCardFailure << empty << 5 * 2;
        QTest::newRow("61xx on a read keeps that answer")
            << QString() << QStringList{"fail 00B0000000@D011 6110 always"} << kCardFailure
            << QStringList{"read", "6110", ""} << 5 * 5;
        QTest::newRow("6Cxx on the last read")
            << QString() << QStringList{"fail 00B0000000@D021 6C10 always"} << kCardFailure
            << QStringList{"read", "read", "6C10"} << 5 * 7;
        QTest::newRow("one-byte answer to a read")
            << QString() << QStringList{"reply 00B0000000@D001 90 always"} << kCardFailure
            << QStringList{"90", "", ""} << 5 * 3;
        // The status word of the application's selection is its answer's last two bytes.
        QTest::newRow("application answer one byte short, 90 00 at its end")
            << QString()
            << QStringList{"reply 00A404000BA0000004564556522D303100 "
                           "6F0C840AA00000045645565220309000 always"}
            << QString() << read << 7;
        QTest::newRow("application answer of a status word only")
            << QString() << QStringList{"reply 00A404000BA0000004564556522D303100 9000 always"}
            << QString() << read << 7;
        QTest::newRow("application answer with 90 00 inside, not at its end")
            << QString()
            << QStringList{"reply 00A404000BA0000004564556522D303100 "
                           "6F0D840BA0000004564556522D30319000AABB always"}
            << kCardFailure << empty << 5;
        QTest::newRow("not a registration card") << QStringLiteral(CARD_FIXTURES "/payment.card")
                                                 << QStringList() << kCardFailure << empty << 5;
        QTest::newRow("over-long answer")
            << QString()
            << QStringList{"reply 00A4020402D00100 " + QString(300 * 2, '6') + "9000 always"}
            << kTransmitFailure + "2-" << empty << 5 * 2;
        QTest::newRow("slow card")
            << QString() << QStringList{"delay 150"} << QString() << read << 7;
    }
    void failingCards() {
        QFETCH(QString, cardFile);
        QFETCH(QStringList, commands);
        QFETCH(QString, message);
        QFETCH(QStringList, files);
        QFETCH(int, exchanges);

        settings.connection = ConnectionMode::Cloud;
        QVERIFY2(card.start(cardOut(cardFile, commands)), qPrintable(card.errorString()));
        QVERIFY2(card.insert(pcscd.readerName()), qPrintable(card.errorString()));
        CardLink link;
        QVERIFY(link.SC_StartListening(false));
        CardReader read = reader(link);
        QVERIFY(read.SC_ReadCard());
        QCOMPARE(link.readRetries(), qint16(0));

        if (message.isEmpty()) {
            QVERIFY2(reporter.texts.isEmpty(), qPrintable(reporter.texts.join('\n')));
        } else {
            QCOMPARE(reporter.texts.size(), 1);
            QCOMPARE(reporter.icons[0], MessageIcon::Information);
            if (message.endsWith('-')) // the platform's code, negative: two hyphens in a row
                QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(message) + "-\\d+$")
                             .match(reporter.texts[0])
                             .hasMatch(),
                         qPrintable(reporter.texts[0]));
            else
                QCOMPARE(reporter.texts[0], message);
        }

        const auto seen = card.takeExchanges();
        QCOMPARE(seen.size(), exchanges);
        QList<QByteArray> reads; // the last answer to each file's READ BINARY
        for (qsizetype i = 0; i < seen.size(); ++i)
            if (seen[i].command == QByteArray::fromHex("00B0000000"))
                reads << seen[i].response;
        const QList<QByteArray> got = cardFiles();
        for (int i = 0; i < 3; ++i) {
            QByteArray expected =
                files[i] == "read" ? QByteArray() : QByteArray::fromHex(files[i].toLatin1());
            if (files[i] == "read") {
                // The file holds the card's whole answer to its file's READ BINARY.
                QVERIFY(got[i].size() > 4);
                QVERIFY(got[i].endsWith(QByteArray::fromHex("90000D0A")));
                QVERIFY(reads.contains(got[i].chopped(2)));
            } else {
                QCOMPARE(got[i], expected + "\r\n");
            }
        }

        // A record goes out only for a card that was read.
        QCOMPARE(sim.requests().size(), message.isEmpty() ? 1 : 0);

        // Every attempt gave its connection back.
        OtherProgram other;
        QCOMPARE(other.connect(pcscd.readerName(), SCARD_SHARE_EXCLUSIVE), SCARD_S_SUCCESS);
    }

    void failuresCountForOneCard() {
        // The card is pulled during the third attempt: the read ends without a
        // message and the count stays with that card. The card leaves its last
        // command unanswered for two seconds, long enough for pcscd (which looks
        // every 400 ms) to have seen it go even on a loaded machine.
        QVERIFY2(
            card.start(cardOut({}, {"fail 00A4020402D00100 6A82 always", "leave-after 5 2000"})),
            qPrintable(card.errorString()));
        QVERIFY2(card.insert(pcscd.readerName()), qPrintable(card.errorString()));
        CardLink link;
        QVERIFY(link.SC_StartListening(false));
        CardReader read = reader(link);
        QVERIFY(!read.SC_ReadCard());
        QCOMPARE(link.readRetries(), qint16(3));
        QVERIFY(reporter.texts.isEmpty());
        QCOMPARE(cardFiles(), QList<QByteArray>(3, "missing"));

        // The next card has five attempts of its own: four failures and then a read,
        // without a message. So has the card after it, the same one put in again.
        QVERIFY(waitForCard(pcscd.readerName(), false));
        QVERIFY(card.command("clear"));
        for (int insertion = 0; insertion < 2; ++insertion) {
            QVERIFY(card.command("fail 00A4020402D00100 6A82 4"));
            card.takeExchanges();
            QVERIFY2(card.insert(pcscd.readerName()), qPrintable(card.errorString()));
            QVERIFY(read.SC_ReadCard());
            QVERIFY2(reporter.texts.isEmpty(), qPrintable(reporter.texts.join('\n')));
            QCOMPARE(card.takeExchanges().size(), 4 * 2 + 7);
            QCOMPARE(link.readRetries(), qint16(0));
            for (const QByteArray &file : cardFiles())
                QVERIFY(file.endsWith(QByteArray::fromHex("90000D0A")));
            QVERIFY(card.remove(pcscd.readerName()));
        }
    }

    // A card taken out and another put in between two looks is not the card that
    // was read, though a card answers: the reader's count of card events moved.
    void cardSwappedBetweenTwoLooks() {
        QVERIFY2(card.start(cardOut()), qPrintable(card.errorString()));
        QVERIFY2(card.insert(pcscd.readerName()), qPrintable(card.errorString()));
        CardLink link;
        QVERIFY(link.SC_StartListening(false));
        CardReader read = reader(link);
        QVERIFY(read.SC_ReadCard());
        QVERIFY(link.SC_CardPresent());

        QVERIFY(card.remove(pcscd.readerName()));
        QVERIFY2(card.insert(pcscd.readerName()), qPrintable(card.errorString()));
        QVERIFY(!link.SC_CardPresent());
        QVERIFY(link.cardSwapped());
        card.takeExchanges();
        QVERIFY(read.SC_ReadCard());
        QCOMPARE(commandsSeen(card.takeExchanges()), kSequence);
        // The new card stays: it is the one read now, look after look.
        QVERIFY(link.SC_CardPresent());
        QVERIFY(link.SC_CardPresent());
        QVERIFY(reporter.texts.isEmpty());
    }

    // The watch reports a card going in and out, and keeps quiet while the card is
    // connected to, read and looked at: each look would otherwise bring the next.
    void watchReportsCardsNotConnections() {
        QVERIFY2(card.start(cardOut()), qPrintable(card.errorString()));
        std::atomic<int> news = 0;
        ReaderWatcher watcher([&] { ++news; });
        watcher.start();
        QTRY_VERIFY_WITH_TIMEOUT(news > 0, 10000); // it has taken in the readers
        QTest::qWait(300);
        news = 0;

        QVERIFY2(card.insert(pcscd.readerName()), qPrintable(card.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(news > 0, 10000);
        QTest::qWait(300);
        news = 0;
        CardLink link;
        QVERIFY(link.SC_StartListening(false));
        CardReader read = reader(link);
        QVERIFY(read.SC_ReadCard());
        for (int i = 0; i < 5; ++i)
            QVERIFY(link.SC_CardPresent());
        QTest::qWait(1500); // the service powers the card down after its last use
        QCOMPARE(news.load(), 0);

        QVERIFY(card.remove(pcscd.readerName()));
        QTRY_VERIFY_WITH_TIMEOUT(news > 0, 10000);
        watcher.stop();
        QVERIFY(!watcher.isRunning());
        QVERIFY(reporter.texts.isEmpty());
    }

    // pcscd stops and starts again with a card in the reader. For the link the card
    // that was read is gone, looked at while the service was away or only after it
    // came back; the link opens a new context by itself and reads the card again.
    // The watch reports the service going and coming back. Nothing is shown.
    void serviceRestartsWithACardIn_data() {
        QTest::addColumn<bool>("lookWhileStopped");
        QTest::newRow("looked at while stopped") << true;
        QTest::newRow("restarted between two looks") << false;
    }
    void serviceRestartsWithACardIn() {
        QFETCH(bool, lookWhileStopped);
        if (!pcscd.startedHere())
            QSKIP("pcscd belongs to the machine here; the test does not stop it");
        QVERIFY2(card.start(cardOut()), qPrintable(card.errorString()));
        QVERIFY2(card.insert(pcscd.readerName()), qPrintable(card.errorString()));
        std::atomic<int> news = 0;
        ReaderWatcher watcher([&] { ++news; });
        watcher.start();
        CardLink link;
        QVERIFY(link.SC_StartListening(false));
        CardReader read = reader(link);
        QVERIFY(read.SC_ReadCard());
        QTRY_VERIFY_WITH_TIMEOUT(news > 0, 10000);
        QTest::qWait(300);
        news = 0;

        pcscd.stop();
        QTRY_VERIFY_WITH_TIMEOUT(news > 0, 10000); // the service went
        if (lookWhileStopped) {
            QVERIFY(!link.SC_CardPresent());
            QVERIFY(!link.cardSwapped());
            QVERIFY(!link.SC_RenewLink());
            QVERIFY(link.readerName().isEmpty());
            QVERIFY(!read.SC_ReadCard());
        }
        news = 0;
        QVERIFY2(pcscd.start(), qPrintable(pcscd.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(news > 0, 10000); // and came back
        QVERIFY(waitForCard(pcscd.readerName(), true));

        if (!lookWhileStopped) {
            QVERIFY(!link.SC_CardPresent());
            QVERIFY(link.cardSwapped()); // a card answers, through a new context
        }
        QVERIFY(link.SC_RenewLink());
        QCOMPARE(link.readerName(), pcscd.readerName());
        card.takeExchanges();
        QVERIFY(read.SC_ReadCard());
        QCOMPARE(commandsSeen(card.takeExchanges()), kSequence);
        QVERIFY(link.SC_CardPresent());
        QVERIFY(reporter.texts.isEmpty());
    }

    // No reader when the link started; the reader comes later (here with the
    // service that brings it) and is chosen, and its card read.
    void readerAttachedAfterStart() {
        if (!pcscd.startedHere())
            QSKIP("pcscd belongs to the machine here; the test does not stop it");
        pcscd.stop();
        QVERIFY2(pcscd.startWithoutReader(), qPrintable(pcscd.errorString()));
        std::atomic<int> news = 0;
        ReaderWatcher watcher([&] { ++news; });
        watcher.start();
        CardLink link;
        QVERIFY(!link.SC_StartListening(false));
        QVERIFY(link.hasContext());
        QVERIFY(link.readerName().isEmpty());
        QVERIFY(!link.SC_RenewLink());
        QTRY_VERIFY_WITH_TIMEOUT(news > 0, 10000);
        QTest::qWait(300);
        news = 0;

        pcscd.stop();
        QVERIFY2(pcscd.start(), qPrintable(pcscd.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(news > 0, 10000);
        QVERIFY2(card.start(cardOut()), qPrintable(card.errorString()));
        QVERIFY2(card.insert(pcscd.readerName()), qPrintable(card.errorString()));
        QVERIFY(link.SC_RenewLink());
        QCOMPARE(link.readerName(), pcscd.readerName());
        CardReader read = reader(link);
        QVERIFY(read.SC_ReadCard());
        QCOMPARE(commandsSeen(card.takeExchanges()), kSequence);
        QVERIFY(reporter.texts.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestPcsc)
#include "tst_pcsc.moc"
