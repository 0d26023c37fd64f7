// The resident program through the faults a counter workstation meets: the
// service going down and coming back in the middle of an upload, a card pulled
// out in the middle of a read, the catalogue hanging up in the middle of a
// message, the smart-card service restarting, a card swapped while the program
// was busy, and a reader that comes after the program. After each one no document
// is lost or accepted twice, the program still runs, and it reads the next card.
#include "Workstation.h"
#include "etospeer/EtosPeer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QtTest>

using namespace tolvane;
using namespace tolvane::testing;

namespace {

QByteArray randomBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()),
                                          size / static_cast<qsizetype>(sizeof(quint32)));
    return bytes;
}

QStringList filesIn(const QString &folder) {
    return QDir(folder).entryList(QDir::Files);
}

QByteArray articleList() {
    return "<?xml version=\"1.0\" encoding=\"windows-1252\"?><ETOSConnect><HEAD><REQUEST>"
           "<FUNCTION>1</FUNCTION><PARAMETER><TNR>1K0 129</TNR><DESCRIPT>Filter, lucht"
           "</DESCRIPT><QUAN>1</QUAN><PRICE>24.95</PRICE></PARAMETER></REQUEST></HEAD>"
           "</ETOSConnect>";
}

enum class Outage { BeforeTheUpload, WhileTheAnswerIsDue };

} // namespace

Q_DECLARE_METATYPE(Outage)

class TestFaultsEndToEnd : public QObject {
    Q_OBJECT

    Workstation m_ws;
    quint16 m_listenPort = ProgramUnderTest::freePort();
    std::unique_ptr<ProgramUnderTest> m_program;

    bool startProgram() {
        m_program = std::make_unique<ProgramUnderTest>();
        m_ws.configure(*m_program, QStringLiteral("fault"));
        m_program->setAdvanced("EtosListenPort", QString::number(m_listenPort));
        return m_program->start() &&
               m_program->waitFor([&] { return !m_program->trayWindowId().isEmpty(); });
    }

    int cardRecords() const {
        return static_cast<int>(m_ws.sim.requestsTo("/card.php", "action=set&").size());
    }
    int cardClears() const {
        return static_cast<int>(m_ws.sim.requestsTo("/card.php", "action=clear&").size());
    }
    QString cardFile(const char *name) const {
        return QDir(m_program->cardFolder()).filePath(QString::fromLatin1(name));
    }

    // Inserts a sound card and waits for its record to reach the service.
    void readsTheNextCard() {
        m_ws.sim.clearRequests();
        QVERIFY(m_ws.card.command("clear"));
        QVERIFY2(m_ws.card.insert(m_ws.pcscd.readerName()), qPrintable(m_ws.card.errorString()));
        QVERIFY(m_program->waitFor([&] { return cardRecords() == 1; }, 60000));
        const QByteArray record = m_ws.sim.requestsTo("/card.php", "action=set&")[0].body;
        QVERIFY2(record.startsWith("data={%22kenteken%22:"), record.constData());
        QVERIFY2(m_ws.card.remove(m_ws.pcscd.readerName()), qPrintable(m_ws.card.errorString()));
        QVERIFY(m_program->waitFor(
            [&] { return !m_ws.sim.requestsTo("/card.php", "action=clear&").isEmpty(); }));
    }

private slots:
    void initTestCase() {
        QString error;
        QVERIFY2(m_ws.start(QStringLiteral("fout&1"), &error), qPrintable(error));
        QVERIFY(startProgram());
    }

    void cleanup() {
        QVERIFY(m_program->isRunning());
        m_ws.sim.resetReplies();
    }

    void cleanupTestCase() {
        if (m_program)
            m_program->stop();
    }

    // The service goes down and comes back: each document waits in its folder and
    // is accepted exactly once, whole, after the service is back.
    void serviceGoesDownAndComesBack_data() {
        QTest::addColumn<Outage>("outage");
        QTest::newRow("down before the upload") << Outage::BeforeTheUpload;
        QTest::newRow("down while the answer is due") << Outage::WhileTheAnswerIsDue;
    }
    void serviceGoesDownAndComesBack() {
        QFETCH(Outage, outage);
        const QByteArray invoice = randomBytes(512 * 1024);
        const QByteArray companion = "<Invoice>" + randomBytes(64).toHex() + "</Invoice>";
        const QByteArray document = randomBytes(256 * 1024);
        const auto putAll = [&] {
            for (const auto &[folder, name, content] :
                 {std::tuple{m_ws.invoices(), "Factuur 9.pdf", invoice},
                  std::tuple{m_ws.invoices(), "Factuur 9.xml", companion},
                  std::tuple{m_ws.documents(), "Schade.jpg", document}}) {
                QFile file(QDir(folder).filePath(QString::fromLatin1(name)));
                QVERIFY(file.open(QIODevice::WriteOnly));
                QCOMPARE(file.write(content), content.size());
            }
        };

        m_ws.sim.clearRequests();
        const qsizetype before = m_program->messages().size();
        if (outage == Outage::BeforeTheUpload) {
            m_ws.sim.stop();
            putAll();
            QTest::qWait(5000); // several ticks with the service away
            QCOMPARE(filesIn(m_ws.invoices()).size() + filesIn(m_ws.documents()).size(), 3);
        } else {
            // The service reads the whole upload and goes down before it answers
            // (its answer would come long after the test has stopped it).
            m_ws.sim.setReply(QStringLiteral("/docs/upload.php"), {"OK", 200, 600000});
            putAll();
            QVERIFY(m_program->waitFor(
                [&] { return !m_ws.sim.requestsTo("/docs/upload.php").isEmpty(); }, 60000));
            m_ws.sim.stop();
            QTest::qWait(2000);
            QCOMPARE(filesIn(m_ws.invoices()).size() + filesIn(m_ws.documents()).size(), 3);
        }
        QVERIFY(m_program->isRunning());
        // The user is told each time an upload fails, and nothing else.
        const QStringList shown = m_program->messages().mid(before);
        QVERIFY(!shown.isEmpty());
        for (const QString &message : shown)
            QVERIFY2(message.startsWith("critical: Fout: ") || message.contains("UploadFile - "),
                     qPrintable(message));

        QVERIFY2(m_ws.sim.restart(), qPrintable(m_ws.sim.errorString()));
        QVERIFY(m_program->waitFor(
            [&] {
                return filesIn(m_ws.invoices()).isEmpty() && filesIn(m_ws.documents()).isEmpty();
            },
            60000));
        QTest::qWait(3000); // later ticks send nothing more
        const QList<CloudSim::Request> uploads = m_ws.sim.requestsTo("/docs/upload.php");
        QCOMPARE(uploads.size(), 2); // the invoice pair in one request, the document
        QByteArray bodies;
        for (const CloudSim::Request &upload : uploads) {
            QVERIFY(upload.bodyComplete);
            bodies += upload.body;
        }
        for (const QByteArray &content : {invoice, companion, document})
            QCOMPARE(bodies.count("\r\n\r\n" + content + "\r\n"), 1);
    }

    // A card pulled out in the middle of a read posts no record; the next card is
    // read as usual.
    void cardPulledMidRead() {
        m_ws.sim.clearRequests();
        const qsizetype before = m_program->messages().size();
        QVERIFY(m_ws.card.command("leave-after 3 1000"));
        QVERIFY2(m_ws.card.insert(m_ws.pcscd.readerName()), qPrintable(m_ws.card.errorString()));
        QVERIFY(waitForCard(m_ws.pcscd.readerName(), false, 60000));
        QTest::qWait(3000);
        QCOMPARE(cardRecords(), 0);
        // Pulled that early, the read either ends quietly or, when the reader
        // still answered, says the card could not be read.
        for (const QString &message : m_program->messages().mid(before))
            QVERIFY2(message.startsWith("information: Fout"), qPrintable(message));
        readsTheNextCard();
    }

    // The catalogue hangs up with half a message sent. Its text goes with the
    // connection: the next message, on a new connection, is answered and posted
    // as usual, and the half message is never posted.
    void catalogueHangsUpMidMessage() {
        m_ws.sim.clearRequests();
        const int before = static_cast<int>(m_program->messages().size());
        const QByteArray list = articleList();
        {
            etospeer::CatalogueClient catalogue;
            QVERIFY(m_program->waitFor([&] { return catalogue.connectTo(m_listenPort, 1000); }));
            QVERIFY(catalogue.send(list.left(list.size() / 2)));
            // Once the program has taken the connection its listener is closed and
            // refuses others; only then does the hang-up reach it first.
            QVERIFY(m_program->waitFor([&] {
                etospeer::CatalogueClient probe;
                return !probe.connectTo(m_listenPort, 1000);
            }));
            catalogue.close();
        }
        etospeer::CatalogueClient catalogue;
        QVERIFY(m_program->waitFor([&] { return catalogue.connectTo(m_listenPort, 1000); }));
        QVERIFY2(catalogue.send(list), qPrintable(catalogue.errorString()));
        QVERIFY(catalogue.waitForReplies(1, 60000));
        QCOMPARE(catalogue.replies().size(), 1);
        const QList<CloudSim::Request> posted =
            m_ws.sim.requestsTo("/card.php", "action=setarticles&");
        QCOMPARE(posted.size(), 1);
        QCOMPARE(posted[0].body,
                 QByteArray("data=-128%091K0+129%09Filter%2C+lucht%091%0924.95%09%0D%0A"));
        QCOMPARE(m_program->messages().mid(before), QStringList());
    }

    // The smart-card service stops and starts again with a card in the reader. The
    // program shows nothing and goes on by itself: it keeps uploading while the
    // service is away, takes the card for gone (its files deleted, the service
    // told), and reads it again once the service is back.
    void smartCardServiceRestarts() {
        if (!m_ws.pcscd.startedHere())
            QSKIP("pcscd belongs to the machine here; the test does not stop it");
        m_ws.sim.clearRequests();
        const qsizetype before = m_program->messages().size();
        QVERIFY(m_ws.card.command("clear"));
        QVERIFY2(m_ws.card.insert(m_ws.pcscd.readerName()), qPrintable(m_ws.card.errorString()));
        QVERIFY(m_program->waitFor([&] { return cardRecords() == 1; }, 60000));
        QVERIFY(QFile::exists(cardFile("Card_A.txt")));

        m_ws.pcscd.stop();
        QVERIFY(m_program->waitFor([&] { return cardClears() == 1; }, 60000));
        for (const char *name : {"Card_A.txt", "Card_B.txt", "Card_C.txt"})
            QVERIFY2(!QFile::exists(cardFile(name)), name);
        QFile document(QDir(m_ws.documents()).filePath(QStringLiteral("Na storing.pdf")));
        QVERIFY(document.open(QIODevice::WriteOnly));
        document.write("%PDF na storing");
        document.close();
        QVERIFY(m_program->waitFor([&] { return filesIn(m_ws.documents()).isEmpty(); }, 60000));
        QCOMPARE(cardRecords(), 1);

        QVERIFY2(m_ws.pcscd.start(), qPrintable(m_ws.pcscd.errorString()));
        QVERIFY(m_program->waitFor([&] { return cardRecords() == 2; }, 60000));
        for (const char *name : {"Card_A.txt", "Card_B.txt", "Card_C.txt"})
            QVERIFY2(QFile::exists(cardFile(name)), name);
        QCOMPARE(cardClears(), 1);
        QCOMPARE(m_program->messages().mid(before), QStringList());
        QVERIFY2(m_ws.card.remove(m_ws.pcscd.readerName()), qPrintable(m_ws.card.errorString()));
        QVERIFY(m_program->waitFor([&] { return cardClears() == 2; }));
    }

    // A card swapped for another while a tick is busy (an upload the service is slow
    // to answer): nothing about the card goes out while the tick waits; the tick
    // after it finds the card that was read gone though a card is in, tells the
    // service, and reads the new one.
    void cardSwappedWithinATick() {
        m_ws.sim.clearRequests();
        const qsizetype before = m_program->messages().size();
        QVERIFY(m_ws.card.command("clear"));
        QVERIFY2(m_ws.card.insert(m_ws.pcscd.readerName()), qPrintable(m_ws.card.errorString()));
        QVERIFY(m_program->waitFor([&] { return cardRecords() == 1; }, 60000));

        m_ws.sim.setReply(QStringLiteral("/docs/upload.php"), {"OK", 200, 6000});
        QFile document(QDir(m_ws.documents()).filePath(QStringLiteral("Traag.pdf")));
        QVERIFY(document.open(QIODevice::WriteOnly));
        document.write("%PDF traag");
        document.close();
        QVERIFY(m_program->waitFor(
            [&] { return !m_ws.sim.requestsTo("/docs/upload.php").isEmpty(); }, 60000));
        QVERIFY2(m_ws.card.remove(m_ws.pcscd.readerName()), qPrintable(m_ws.card.errorString()));
        QVERIFY2(m_ws.card.insert(m_ws.pcscd.readerName()), qPrintable(m_ws.card.errorString()));
        QCOMPARE(cardClears(), 0); // the tick still waits for the service

        QVERIFY(m_program->waitFor([&] { return cardRecords() == 2; }, 60000));
        QStringList order;
        for (const CloudSim::Request &request : m_ws.sim.requests())
            order << QString::fromLatin1(request.path + '?' + request.query.left(12));
        QCOMPARE(order, (QStringList{"/card.php?action=set&c", "/docs/upload.php?cdkey=fault&",
                                     "/card.php?action=clear", "/card.php?action=set&c"}));
        QVERIFY(QFile::exists(cardFile("Card_A.txt")));
        QCOMPARE(m_program->messages().mid(before), QStringList());
        QVERIFY2(m_ws.card.remove(m_ws.pcscd.readerName()), qPrintable(m_ws.card.errorString()));
        QVERIFY(m_program->waitFor([&] { return cardClears() == 2; }));
    }

    // The program starts in remote-desktop mode while the smart-card service has no
    // reader, so its loop rests after the first tick. The reader comes later (with
    // the service that brings it) and the card in it is read: its files are written.
    void readerAttachedAfterStart() {
        if (!m_ws.pcscd.startedHere())
            QSKIP("pcscd belongs to the machine here; the test does not stop it");
        m_program->stop();
        m_ws.pcscd.stop();
        QVERIFY2(m_ws.pcscd.startWithoutReader(), qPrintable(m_ws.pcscd.errorString()));
        m_ws.sim.clearRequests();
        ProgramUnderTest rdp;
        m_ws.configure(rdp, QStringLiteral("fault"));
        rdp.setSetting("Settings", "Type", "0");
        QVERIFY(rdp.start());
        QVERIFY(rdp.waitFor([&] { return !rdp.trayWindowId().isEmpty(); }));
        QTest::qWait(2500); // a few ticks' time without a reader

        m_ws.pcscd.stop();
        QVERIFY2(m_ws.pcscd.start(), qPrintable(m_ws.pcscd.errorString()));
        QVERIFY(m_ws.card.command("clear"));
        QVERIFY2(m_ws.card.insert(m_ws.pcscd.readerName()), qPrintable(m_ws.card.errorString()));
        QVERIFY(rdp.waitFor([&] { return QFile::exists(cardFile("Card_C.txt")); }, 60000));
        QVERIFY2(m_ws.card.remove(m_ws.pcscd.readerName()), qPrintable(m_ws.card.errorString()));
        QVERIFY(rdp.waitFor([&] { return !QFile::exists(cardFile("Card_A.txt")); }, 60000));
        QCOMPARE(rdp.messages(), QStringList());
        QCOMPARE(m_ws.sim.requests().size(), 0); // remote-desktop mode sends nothing
        rdp.stop();
        QVERIFY(startProgram());
    }
};

QTEST_GUILESS_MAIN(TestFaultsEndToEnd)
#include "tst_faults_e2e.moc"
