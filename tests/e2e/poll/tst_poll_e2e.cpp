// The whole program, resident: build/tolvane configured through its INI file, a
// real pcscd with the virtual card, and the cloud simulator as the service.
#include "cloudsim/CloudSim.h"
#include "pcscd/PcscdHarness.h"
#include "pcscd/VirtualCardProcess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace tolvane;
using namespace tolvane::testing;

namespace {

QList<CloudSim::Request> requestsTo(const CloudSim &sim, const QByteArray &path,
                                    const QByteArray &queryStart = {}) {
    QList<CloudSim::Request> found;
    for (const CloudSim::Request &request : sim.requests())
        if (request.path == path && request.query.startsWith(queryStart))
            found << request;
    return found;
}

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

} // namespace

class TestPollEndToEnd : public QObject {
    Q_OBJECT

    CloudSim m_sim;
    PcscdHarness m_pcscd;
    VirtualCardProcess m_card;
    QTemporaryDir m_dir;
    QString m_cardFolder = m_dir.filePath(QStringLiteral("Kelvaro"));
    QString m_invoices = m_dir.filePath(QStringLiteral("Rekeningen"));
    QString m_documents = m_dir.filePath(QStringLiteral("Documenten"));
    QProcess m_program;

    QString cardFile(const char *name) const { return QDir(m_cardFolder).filePath(name); }

private slots:
    void initTestCase() {
        QVERIFY2(m_sim.start(), qPrintable(m_sim.errorString()));
        QVERIFY2(m_pcscd.start(), qPrintable(m_pcscd.errorString()));
        VirtualCardOptions options;
        options.inserted = false;
        QVERIFY2(m_card.start(options), qPrintable(m_card.errorString()));
        for (const QString &folder : {m_cardFolder, m_invoices, m_documents})
            QVERIFY(QDir().mkpath(folder));

        // The INI file the program reads from $XDG_CONFIG_HOME; the password moves
        // from it into the private keyring at start-up.
        {
            QSettings ini(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Tolvane"),
                          QStringLiteral("Tolvane"));
            ini.setValue(QStringLiteral("Settings/Type"), QStringLiteral("1"));
            ini.setValue(QStringLiteral("Settings/CDKey"), QStringLiteral("e2e"));
            ini.setValue(QStringLiteral("Settings/Serial"), QStringLiteral("geheim&1"));
            ini.setValue(QStringLiteral("Settings/Path0"), m_invoices);
            ini.setValue(QStringLiteral("Settings/Path1"), m_documents);
            ini.setValue(QStringLiteral("Advanced/CloudUrl"), m_sim.baseUrl());
            ini.setValue(QStringLiteral("Advanced/CaFile"), m_sim.caFile());
            ini.setValue(QStringLiteral("Advanced/CardFolder"), m_cardFolder);
            ini.sync();
            QCOMPARE(ini.status(), QSettings::NoError);
        }

        m_program.setProgram(qEnvironmentVariable("TOLVANE_BINARY_DIR") +
                             QStringLiteral("/tolvane"));
        // Every message box the program shows is also a line on its standard error.
        m_program.setProcessChannelMode(QProcess::ForwardedChannels);
        m_program.start();
        QVERIFY2(m_program.waitForStarted(), qPrintable(m_program.errorString()));
        QTest::qWait(2000); // start-up: card context, reader, timer
        QCOMPARE(m_program.state(), QProcess::Running);
    }

    void cleanupTestCase() {
        if (m_program.state() == QProcess::Running) {
            m_program.terminate();
            if (!m_program.waitForFinished(5000))
                m_program.kill();
            m_program.waitForFinished(5000);
        }
    }

    // Insert: card files written and the record sent. Out: files gone and exactly
    // one card-gone request.
    void cardInAndOut() {
        m_sim.clearRequests();
        QVERIFY(m_card.insert(m_pcscd.readerName()));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(cardFile("Card_C.txt")), 15000);
        QVERIFY(QFile::exists(cardFile("Card_A.txt")));
        QVERIFY(QFile::exists(cardFile("Card_B.txt")));
        QTRY_COMPARE_WITH_TIMEOUT(requestsTo(m_sim, "/card.php", "action=set&").size(), 1, 10000);
        const CloudSim::Request set = requestsTo(m_sim, "/card.php", "action=set&").first();
        QCOMPARE(set.method, QByteArray("POST"));
        QVERIFY(set.query.startsWith("action=set&cdkey=e2e&serial=geheim%261&ip="));
        QVERIFY(set.body.startsWith("data="));

        QTest::qWait(3000); // the card stays: read once, no more requests
        QCOMPARE(m_sim.requests().size(), 1);

        QVERIFY(m_card.remove(m_pcscd.readerName()));
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(cardFile("Card_A.txt")), 15000);
        QVERIFY(!QFile::exists(cardFile("Card_B.txt")));
        QVERIFY(!QFile::exists(cardFile("Card_C.txt")));
        QTRY_COMPARE_WITH_TIMEOUT(requestsTo(m_sim, "/card.php", "action=clear&").size(), 1, 10000);
        QVERIFY(requestsTo(m_sim, "/card.php", "action=clear&")
                    .first()
                    .query.startsWith("action=clear&cdkey=e2e&serial=geheim%261&ip="));
        QTest::qWait(3000);
        QCOMPARE(requestsTo(m_sim, "/card.php").size(), 2);
    }

    // Documents in both folders reach the service under lower-case names, the pair
    // in one request, and are deleted.
    void documentsAreUploadedAndDeleted() {
        m_sim.clearRequests();
        put(m_invoices, QStringLiteral("Factuur 7.PDF"), "%PDF factuur");
        put(m_invoices, QStringLiteral("factuur 7.xml"), "<Invoice/>");
        put(m_invoices, QStringLiteral("Notes.TXT"), "notities");
        put(m_documents, QString::fromUtf8("Schade foto's.JPG"), "jpeg");
        QTRY_COMPARE_WITH_TIMEOUT(filesIn(m_invoices) + filesIn(m_documents), QStringList(), 15000);
        const QList<CloudSim::Request> uploads = requestsTo(m_sim, "/docs/upload.php");
        QCOMPARE(uploads.size(), 3);
        QMap<QByteArray, QByteArray> bodies;
        for (const CloudSim::Request &upload : uploads) {
            QCOMPARE(upload.query, QByteArray("cdkey=e2e&serial=geheim%261"));
            bodies.insert(toldName(upload), upload.body);
        }
        const QByteArray pair = bodies.value("factuur 7.pdf") + bodies.value("factuur 7.xml");
        QVERIFY(pair.contains("%PDF factuur") && pair.contains("<Invoice/>"));
        QVERIFY(bodies.value("notes.txt").contains("name=\"filetype\";\r\n\r\nubl\r\n"));
        QVERIFY(
            bodies.value("schade foto's.jpg").contains("name=\"filetype\";\r\n\r\nunknown\r\n"));
    }

    // A refusing service: the document is tried again on later ticks and stays
    // until it is accepted.
    void refusedDocumentStays() {
        m_sim.clearRequests();
        CloudSim::Reply refusal;
        refusal.body = "Account geblokkeerd";
        m_sim.setReply(QStringLiteral("/docs/upload.php"), refusal);
        put(m_documents, QStringLiteral("brief.pdf"), "brief");
        QTRY_VERIFY_WITH_TIMEOUT(requestsTo(m_sim, "/docs/upload.php").size() >= 2, 15000);
        QCOMPARE(filesIn(m_documents), QStringList{"brief.pdf"});

        m_sim.resetReplies();
        QTRY_COMPARE_WITH_TIMEOUT(filesIn(m_documents), QStringList(), 15000);
        QCOMPARE(m_program.state(), QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(TestPollEndToEnd)
#include "tst_poll_e2e.moc"
