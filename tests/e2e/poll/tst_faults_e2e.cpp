// The resident program through the faults a counter workstation meets: the
// service going down and coming back in the middle of an upload, a card pulled
// out in the middle of a read, the smart-card service stopping, and the
// catalogue hanging up in the middle of a message. After each one no document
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

    // Inserts a sound card and waits for its record to reach the service.
    void readsTheNextCard() {
        m_ws.sim.clearRequests();
        QVERIFY(m_ws.card.command("clear"));
        QVERIFY2(m_ws.card.insert(m_ws.pcscd.readerName()), qPrintable(m_ws.card.errorString()));
        QVERIFY(m_program->waitFor([&] { return cardRecords() == 1; }, 20000));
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
            // The service reads the whole upload and goes down before it answers.
            m_ws.sim.setReply(QStringLiteral("/docs/upload.php"), {"OK", 200, 10000});
            putAll();
            QVERIFY(m_program->waitFor(
                [&] { return !m_ws.sim.requestsTo("/docs/upload.php").isEmpty(); }, 20000));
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
            30000));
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
        QVERIFY(waitForCard(m_ws.pcscd.readerName(), false, 15000));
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
        QVERIFY(catalogue.waitForReplies(1, 15000));
        QCOMPARE(catalogue.replies().size(), 1);
        const QList<CloudSim::Request> posted =
            m_ws.sim.requestsTo("/card.php", "action=setarticles&");
        QCOMPARE(posted.size(), 1);
        QCOMPARE(posted[0].body,
                 QByteArray("data=-128%091K0+129%09Filter%2C+lucht%091%0924.95%09%0D%0A"));
        QCOMPARE(m_program->messages().mid(before), QStringList());
    }

    // The smart-card service stops. The program keeps running and keeps uploading;
    // once the service is back, the next start of the program reads cards again.
    void smartCardServiceStops() {
        if (!m_ws.pcscd.startedHere())
            QSKIP("pcscd belongs to the machine here; the test does not stop it");
        m_ws.sim.clearRequests();
        m_ws.pcscd.stop();
        QTest::qWait(3000);
        QFile document(QDir(m_ws.documents()).filePath(QStringLiteral("Na storing.pdf")));
        QVERIFY(document.open(QIODevice::WriteOnly));
        document.write("%PDF na storing");
        document.close();
        QVERIFY(m_program->waitFor([&] { return filesIn(m_ws.documents()).isEmpty(); }, 20000));
        QVERIFY(m_program->isRunning());

        QVERIFY2(m_ws.pcscd.start(), qPrintable(m_ws.pcscd.errorString()));
        m_program->stop();
        QVERIFY(startProgram());
        readsTheNextCard();
    }
};

QTEST_GUILESS_MAIN(TestFaultsEndToEnd)
#include "tst_faults_e2e.moc"
