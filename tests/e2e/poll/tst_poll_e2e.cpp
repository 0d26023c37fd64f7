// The whole program, resident: build/tolvane configured through its INI file with
// the password in a private keyring, a real pcscd with the virtual card, and the
// cloud simulator as the service.
#include "Workstation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

using namespace tolvane;
using namespace tolvane::testing;

namespace {

// The value of the text field "name" of an upload: what the service was told.
QByteArray toldName(const CloudSim::Request &request) {
    const QByteArray header = "name=\"name\";\r\n\r\n";
    const qsizetype start = request.body.indexOf(header) + header.size();
    return request.body.mid(start, request.body.indexOf("\r\n", start) - start);
}

void put(const QString &folder, const QString &name, const QByteArray &content) {
    QFile file(QDir(folder).filePath(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QStringList filesIn(const QString &folder) {
    return QDir(folder).entryList(QDir::Files);
}

// The registration record of a card record's form: its field "data", URL-encoded
// in Windows-1252 (whose letters here are Latin-1's too).
QString postedRecord(const QByteArray &body) {
    QByteArray data = body.mid(body.indexOf("data=") + 5);
    return QString::fromLatin1(QByteArray::fromPercentEncoding(data.replace('+', ' ')));
}

} // namespace

class TestPollEndToEnd : public QObject {
    Q_OBJECT

    Workstation m_ws;
    ProgramUnderTest m_program;

    QString cardFile(const char *name) const {
        return QDir(m_program.cardFolder()).filePath(QString::fromLatin1(name));
    }
    int requestCount(const QByteArray &path, const QByteArray &queryStart = {}) const {
        return static_cast<int>(m_ws.sim.requestsTo(path, queryStart).size());
    }

private slots:
    void initTestCase() {
        QString error;
        QVERIFY2(m_ws.start(QStringLiteral("geheim&1"), &error), qPrintable(error));
        m_ws.configure(m_program, QStringLiteral("e2e"));
        QVERIFY(m_program.start());
        QTest::qWait(2000); // start-up: card context, reader, timer
        QVERIFY(m_program.isRunning());
    }

    void cleanup() {
        // The loop reports nothing on these paths: no message box at all.
        QCOMPARE(m_program.messages(), QStringList{});
        QVERIFY(m_program.isRunning());
    }

    void cleanupTestCase() { m_program.stop(); }

    // Insert: card files written and the record sent. Out: files gone and exactly
    // one card-gone request.
    void cardInAndOut() {
        m_ws.sim.clearRequests();
        QVERIFY(m_ws.card.insert(m_ws.pcscd.readerName()));
        QVERIFY(m_program.waitFor([&] { return requestCount("/card.php", "action=set&") == 1; }));
        for (const char *name : {"Card_A.txt", "Card_B.txt", "Card_C.txt"})
            QVERIFY2(QFile::exists(cardFile(name)), name);
        const CloudSim::Request set = m_ws.sim.requestsTo("/card.php").first();
        QCOMPARE(set.method, QByteArray("POST"));
        QVERIFY(set.query.startsWith("action=set&cdkey=e2e&serial=geheim%261&ip="));
        QVERIFY(set.body.startsWith("data="));

        QTest::qWait(3000); // the card stays: read once, nothing more
        QCOMPARE(m_ws.sim.requests().size(), 1);

        QVERIFY(m_ws.card.remove(m_ws.pcscd.readerName()));
        QVERIFY(m_program.waitFor([&] { return requestCount("/card.php", "action=clear&") == 1; }));
        for (const char *name : {"Card_A.txt", "Card_B.txt", "Card_C.txt"})
            QVERIFY2(!QFile::exists(cardFile(name)), name);
        QVERIFY(m_ws.sim.requestsTo("/card.php", "action=clear&")
                    .first()
                    .query.startsWith("action=clear&cdkey=e2e&serial=geheim%261&ip="));
        QTest::qWait(3000);
        QCOMPARE(requestCount("/card.php"), 2);
    }

    // A holder's name, address and make with letters above 0x80 reach the service
    // whole, and the Dutch address still splits (no report).
    void lettersAbove0x80ReachTheService() {
        VirtualCardOptions options;
        options.cardFile =
            QFileInfo(VirtualCardProcess::sampleCard()).dir().filePath("diacritics.card");
        options.inserted = false;
        QVERIFY2(m_ws.card.start(options), qPrintable(m_ws.card.errorString()));
        m_ws.sim.clearRequests();
        QVERIFY(m_ws.card.insert(m_ws.pcscd.readerName()));
        QVERIFY(m_program.waitFor([&] { return requestCount("/card.php", "action=set&") == 1; }));
        const QString record = postedRecord(m_ws.sim.requestsTo("/card.php").first().body);
        for (const char *member : {"\"naam\": \"Müller-D'Hondt\",", "\"voorletters\": \"É.J.\",",
                                   "\"plaats\": \"Eindhoven\",\"postcode\": \"5614 AB\","
                                   "\"adres\": \"Thérèsestraat 12\",",
                                   "\"merk\": \"Citroën\","})
            QVERIFY2(record.contains(QString::fromUtf8(member)), qPrintable(record));

        QVERIFY(m_ws.card.remove(m_ws.pcscd.readerName()));
        QVERIFY(m_program.waitFor([&] { return requestCount("/card.php", "action=clear&") == 1; }));
        options.cardFile.clear(); // the sample card again
        QVERIFY2(m_ws.card.start(options), qPrintable(m_ws.card.errorString()));
    }

    // Documents in both folders reach the service under lower-case names, the
    // invoice pair in one request, and are deleted under their real names.
    void documentsAreUploadedAndDeleted() {
        m_ws.sim.clearRequests();
        put(m_ws.invoices(), QStringLiteral("Factuur 7.PDF"), "%PDF factuur");
        put(m_ws.invoices(), QStringLiteral("factuur 7.xml"), "<Invoice/>");
        put(m_ws.invoices(), QStringLiteral("Notes.TXT"), "notities");
        put(m_ws.documents(), QStringLiteral("Schade foto's.JPG"), "jpeg");
        QVERIFY(m_program.waitFor(
            [&] { return (filesIn(m_ws.invoices()) + filesIn(m_ws.documents())).isEmpty(); }));
        const QList<CloudSim::Request> uploads = m_ws.sim.requestsTo("/docs/upload.php");
        QCOMPARE(uploads.size(), 3);
        QMap<QByteArray, QByteArray> bodies;
        for (const CloudSim::Request &upload : uploads) {
            QCOMPARE(upload.query, QByteArray("cdkey=e2e&serial=geheim%261"));
            bodies.insert(toldName(upload), upload.body);
        }
        const QByteArray pair = bodies.value("factuur 7.pdf") + bodies.value("factuur 7.xml");
        QVERIFY(pair.contains("\r\n\r\n%PDF factuur\r\n") &&
                pair.contains("\r\n\r\n<Invoice/>\r\n"));
        QVERIFY(bodies.value("notes.txt").contains("name=\"filetype\";\r\n\r\nubl\r\n"));
        QVERIFY(
            bodies.value("schade foto's.jpg").contains("name=\"filetype\";\r\n\r\nunknown\r\n"));
    }

    // A refusing service: the document is tried again on later ticks and stays
    // until it is accepted.
    void refusedDocumentStays() {
        m_ws.sim.clearRequests();
        CloudSim::Reply refusal;
        refusal.body = "Account geblokkeerd";
        m_ws.sim.setReply(QStringLiteral("/docs/upload.php"), refusal);
        put(m_ws.documents(), QStringLiteral("brief.pdf"), "brief");
        QVERIFY(m_program.waitFor([&] { return requestCount("/docs/upload.php") >= 2; }));
        QCOMPARE(filesIn(m_ws.documents()), QStringList{"brief.pdf"});

        m_ws.sim.resetReplies();
        QVERIFY(m_program.waitFor([&] { return filesIn(m_ws.documents()).isEmpty(); }));
    }
};

QTEST_GUILESS_MAIN(TestPollEndToEnd)
#include "tst_poll_e2e.moc"
