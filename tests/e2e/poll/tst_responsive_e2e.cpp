// The resident program never freezes. While a linked folder of thousands of
// documents drains, and while the service holds an upload (a reply that does not
// come, or a server that accepts the connection and never answers), the article
// listener answers the catalogue, the tray opens the window and its menu, and a
// card that is inserted is read. Closing the program then ends it long before the
// service lets go: the document stays for the next run, the settings are saved and
// the close box sends its closing request.
//
// Everything is judged by order ("the reply came while the drain still went on",
// "the program ended while the service still held the upload"), with generous
// waits, never by a time.
#include "Workstation.h"
#include "etospeer/EtosPeer.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace tolvane;
using namespace tolvane::testing;

namespace {

// Enough small documents that their drain outlasts every check made during it,
// many times over.
constexpr int kDrainFiles = 2000;
// How long the service holds an upload: far beyond every wait of these tests.
constexpr int kHoldMs = 180000;

QByteArray etosMessage(const QByteArray &function) {
    return "<?xml version=\"1.0\" encoding=\"windows-1252\"?><ETOSConnect><HEAD><REQUEST>"
           "<FUNCTION>" +
           function + "</FUNCTION></REQUEST></HEAD></ETOSConnect>";
}

QStringList filesIn(const QString &folder) {
    return QDir(folder).entryList(QDir::Files);
}

void put(const QString &folder, const QString &name, const QByteArray &content) {
    QFile file(QDir(folder).filePath(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

// A service that accepts connections and never says a word, not even the TLS
// handshake. It keeps every connection it accepted open.
class SilentServer : public QObject {
public:
    SilentServer() {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                m_connections << socket;
            }
        });
    }
    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    QString url() const {
        return QStringLiteral("https://127.0.0.1:%1").arg(m_server.serverPort());
    }
    // Connections accepted so far, and those the client has not yet closed.
    int accepted() const { return static_cast<int>(m_connections.size()); }
    int stillOpen() const {
        int open = 0;
        for (const QTcpSocket *socket : m_connections)
            open += socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
        return open;
    }

private:
    QTcpServer m_server;
    QList<QTcpSocket *> m_connections;
};

enum class Hang { ReplyHeld, ServerSilent };
enum class Ending { CloseBox, Stoppen };

} // namespace

Q_DECLARE_METATYPE(Hang)
Q_DECLARE_METATYPE(Ending)

class TestResponsiveEndToEnd : public QObject {
    Q_OBJECT

    Workstation m_ws;
    SilentServer m_silent;
    quint16 m_listenPort = ProgramUnderTest::freePort();
    std::unique_ptr<ProgramUnderTest> m_program;

    // The resident program in cloud mode, against the simulator or another service.
    bool startProgram(const QString &serviceUrl = {}) {
        m_program = std::make_unique<ProgramUnderTest>();
        m_ws.configure(*m_program, QStringLiteral("vlot"));
        m_program->setAdvanced("EtosListenPort", QString::number(m_listenPort));
        if (!serviceUrl.isEmpty())
            m_program->setAdvanced("CloudUrl", serviceUrl);
        return m_program->start() &&
               m_program->waitFor([&] { return !m_program->trayWindowId().isEmpty(); });
    }

    // The catalogue is answered: a message without a post gets the standard reply,
    // a part-information request its insert.
    void listenerAnswers() {
        etospeer::CatalogueClient catalogue;
        QVERIFY(m_program->waitFor([&] { return catalogue.connectTo(m_listenPort, 1000); }));
        QVERIFY2(catalogue.send(etosMessage("5")), qPrintable(catalogue.errorString()));
        QVERIFY(catalogue.waitForReplies(1, 60000));
        QVERIFY(catalogue.replies()[0].contains("<ErrorCode>0</ErrorCode>"));
        QVERIFY2(catalogue.send(etosMessage("2")), qPrintable(catalogue.errorString()));
        QVERIFY(catalogue.waitForReplies(2, 60000));
        QVERIFY(catalogue.replies()[1].contains("<TNRINFO>"));
    }

    void windowOpensFromTheTray() {
        QVERIFY(m_program->clickTray(1, 2));
        QVERIFY(m_program->waitFor([&] { return m_program->mainWindowVisible(); }));
    }

    int requestCount() const { return static_cast<int>(m_ws.sim.requests().size()); }

private slots:
    void initTestCase() {
        QString error;
        QVERIFY2(m_ws.start(QStringLiteral("vlot&1"), &error), qPrintable(error));
        QVERIFY(m_silent.listen());
    }

    void cleanup() {
        if (QTest::currentTestFailed())
            m_ws.card.command(QStringLiteral("remove")); // a card left in by a failed test
        if (m_program)
            m_program->stop();
        m_program.reset();
        for (const QString &folder : {m_ws.invoices(), m_ws.documents()})
            for (const QString &name : filesIn(folder))
                QFile::remove(QDir(folder).filePath(name));
    }

    // A folder of thousands of documents drains while the catalogue is answered,
    // the window opens and a card is read; the drain goes on after each of them.
    void whileAFolderDrains() {
        for (int i = 0; i < kDrainFiles; ++i)
            put(m_ws.documents(), QStringLiteral("scan-%1.pdf").arg(i, 5, 10, QLatin1Char('0')),
                QByteArray(200, 'd'));
        // Each upload takes the service 20 ms, as over a real link, so that the drain
        // outlasts the steps below (on loopback a kept link drains thousands a second).
        m_ws.sim.setReply(QStringLiteral("/docs/upload.php"), {"OK", 200, 20});
        m_ws.sim.clearRequests();
        QVERIFY(startProgram());
        QVERIFY(m_ws.sim.waitForRequests(1, 60000)); // the drain has begun

        listenerAnswers();
        if (QTest::currentTestFailed())
            return;
        windowOpensFromTheTray();
        if (QTest::currentTestFailed())
            return;

        QVERIFY2(m_ws.card.insert(m_ws.pcscd.readerName()), qPrintable(m_ws.card.errorString()));
        const QString cardA = QDir(m_program->cardFolder()).filePath(QStringLiteral("Card_A.txt"));
        QVERIFY(m_program->waitFor([&] { return QFile::exists(cardA); }, 60000));
        QVERIFY(m_program->waitFor(
            [&] { return !m_ws.sim.requestsTo("/card.php", "action=set&").isEmpty(); }, 60000));
        const qsizetype left = filesIn(m_ws.documents()).size();
        QVERIFY2(left > 0, "the drain ended before the card was read");

        // The drain still goes on: more documents reach the service after the card's
        // record.
        const int seen = requestCount();
        QVERIFY(m_ws.sim.waitForRequests(seen + 5, 60000));
        const QList<CloudSim::Request> requests = m_ws.sim.requests();
        qsizetype record = -1;
        for (qsizetype i = 0; i < requests.size(); ++i)
            if (requests[i].query.startsWith("action=set&"))
                record = i;
        QVERIFY(record > 0);
        QCOMPARE(requests[record - 1].path, QByteArray("/docs/upload.php"));
        QCOMPARE(requests.last().path, QByteArray("/docs/upload.php"));
        QVERIFY(filesIn(m_ws.documents()).size() < left);
        QCOMPARE(m_program->messages(), QStringList());

        QVERIFY(m_ws.card.remove(m_ws.pcscd.readerName()));
        QVERIFY(m_program->waitFor(
            [&] { return !m_ws.sim.requestsTo("/card.php", "action=clear&").isEmpty(); }, 60000));
        m_ws.sim.resetReplies();
    }

    // An upload hangs: the service holds its reply, or the server never answers
    // at all. The listener answers, the window and the tray menu work, and closing
    // the program ends it while the upload would still be waiting.
    void whileTheServiceHangs_data() {
        QTest::addColumn<Hang>("hang");
        QTest::addColumn<Ending>("ending");
        QTest::newRow("reply held, close box") << Hang::ReplyHeld << Ending::CloseBox;
        QTest::newRow("reply held, Stoppen") << Hang::ReplyHeld << Ending::Stoppen;
        QTest::newRow("silent server, close box") << Hang::ServerSilent << Ending::CloseBox;
        QTest::newRow("silent server, Stoppen") << Hang::ServerSilent << Ending::Stoppen;
    }
    void whileTheServiceHangs() {
        QFETCH(Hang, hang);
        QFETCH(Ending, ending);
        m_ws.sim.clearRequests();
        m_ws.sim.setReply(QStringLiteral("/docs/upload.php"), {"OK", 200, kHoldMs});
        const QByteArray content = "%PDF wacht op de dienst";
        put(m_ws.documents(), QStringLiteral("Wacht.pdf"), content);
        QVERIFY(startProgram(hang == Hang::ServerSilent ? m_silent.url() : QString()));
        const QByteArray iniBefore = ProgramUnderTest::settingsText();
        QVERIFY2(!iniBefore.contains("CCVPosPort"), iniBefore.constData());

        // The upload is under way and held.
        if (hang == Hang::ReplyHeld)
            QVERIFY(m_program->waitFor(
                [&] { return !m_ws.sim.requestsTo("/docs/upload.php").isEmpty(); }, 60000));
        else
            QVERIFY(m_program->waitFor([&] { return m_silent.stillOpen() == 1; }, 60000));
        const int acceptedBefore = m_silent.accepted();

        listenerAnswers();
        if (ending == Ending::CloseBox && !QTest::currentTestFailed())
            windowOpensFromTheTray();
        if (QTest::currentTestFailed())
            return;

        // Everything above happened while the upload was held.
        QCOMPARE(filesIn(m_ws.documents()), QStringList{"Wacht.pdf"});
        if (hang == Hang::ReplyHeld)
            QCOMPARE(requestCount(), 1);
        else
            QCOMPARE(m_silent.stillOpen(), 1);

        if (ending == Ending::CloseBox)
            QVERIFY(m_program->closeMainWindow());
        else
            QVERIFY(m_program->chooseFromTrayMenu("s"));
        QVERIFY(m_program->waitForExit(60000));
        QCOMPARE(m_program->exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_program->exitCode(), 0);
        // The upload was abandoned, not left running while the program went away.
        for (const QString &line : m_program->stderrLines())
            QVERIFY2(!line.contains("did not end in time"), qPrintable(line));

        // The document stays, whole, for the next run; the settings were saved.
        QCOMPARE(filesIn(m_ws.documents()), QStringList{"Wacht.pdf"});
        QFile kept(QDir(m_ws.documents()).filePath(QStringLiteral("Wacht.pdf")));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), content);
        const QByteArray ini = ProgramUnderTest::settingsText();
        QVERIFY2(ini.contains("CCVPosPort=0") && ini.contains("CDKey=vlot"), ini.constData());

        // The close box sends the closing request, "Stoppen" does not.
        const int closingRequests = ending == Ending::CloseBox ? 1 : 0;
        if (hang == Hang::ReplyHeld) {
            QTest::qWait(500);
            QCOMPARE(m_ws.sim.requestsTo("/card.php", "action=clear&").size(), closingRequests);
            QCOMPARE(m_ws.sim.requestsTo("/docs/upload.php").size(), 1);
            QVERIFY2(m_ws.sim.restart(), qPrintable(m_ws.sim.errorString())); // lets the hold go
        } else {
            if (closingRequests > 0)
                QVERIFY(m_program->waitFor([&] { return m_silent.accepted() > acceptedBefore; }));
            else
                QTest::qWait(2000); // time for a request that must not come
            QCOMPARE(m_silent.accepted(), acceptedBefore + closingRequests);
            QCOMPARE(m_ws.sim.requests().size(), 0);
        }
        m_ws.sim.resetReplies();
    }
};

QTEST_GUILESS_MAIN(TestResponsiveEndToEnd)
#include "tst_responsive_e2e.moc"
