// The resident program through a long outage of the service: the user is shown
// the first failure once, the tray says since when the service cannot be reached
// and how many documents wait, and when the service is back every document goes
// up exactly once.
#include "Workstation.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace tolvane;
using namespace tolvane::testing;

class TestOutageEndToEnd : public QObject {
    Q_OBJECT

    Workstation m_ws;

    static QStringList boxes(const QStringList &messages) {
        QStringList shown;
        for (const QString &message : messages)
            if (message.startsWith("warning: ") || message.startsWith("critical: ") ||
                message.startsWith("information: "))
                shown << message;
        return shown;
    }

private slots:
    void initTestCase() {
        QString error;
        QVERIFY2(m_ws.start(QStringLiteral("storing"), &error), qPrintable(error));
        // The tray's tip and the loop's view of the service, as debug lines.
        qputenv("QT_LOGGING_RULES", "tolvane.app.debug=true\ntolvane.poll.debug=true");
    }

    void longOutageIsShownOnce() {
        ProgramUnderTest program;
        m_ws.configure(program, QStringLiteral("storing"));
        QVERIFY(program.start());
        QVERIFY(program.waitFor([&] { return !program.trayWindowId().isEmpty(); }));

        m_ws.sim.stop();
        const QStringList names{"a.pdf", "b.pdf", "c.txt", "d.txt", "e.txt"};
        for (const QString &name : names) {
            QFile file(QDir(m_ws.documents()).filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(name.toUtf8());
        }
        QVERIFY(program.waitForLine("niet bereikbaar sinds", 60000));
        QVERIFY(program.waitForLine("5 documenten wachten", 60000));
        QTest::qWait(8000); // many ticks of the outage
        const QStringList shown = boxes(program.messages());
        QCOMPARE(shown.size(), 2); // the first failure: the transport error and its report
        QVERIFY2(shown[0].startsWith("critical: Fout: "), qPrintable(shown[0]));
        QVERIFY2(shown[1].endsWith("Form frmMain_Form UploadFile - 0"), qPrintable(shown[1]));
        QCOMPARE(QDir(m_ws.documents()).entryList(QDir::Files).size(), names.size());

        QVERIFY2(m_ws.sim.restart(), qPrintable(m_ws.sim.errorString()));
        QVERIFY(program.waitFor(
            [&] { return QDir(m_ws.documents()).entryList(QDir::Files).isEmpty(); }, 60000));
        QVERIFY(program.waitForLine("service reachable", 60000));
        // The tray hears it from the work thread a moment later: its tip is plain again.
        QVERIFY(program.waitFor(
            [&] {
                const QStringList tips = program.stderrLines().filter("tolvane: app: tray tip: ");
                return !tips.isEmpty() && tips.last() == "tolvane: app: tray tip: Tolvane";
            },
            60000));
        QStringList told;
        for (const CloudSim::Request &request : m_ws.sim.requestsTo("/docs/upload.php")) {
            const QByteArray &body = request.body;
            const qsizetype start = body.indexOf("\r\n\r\n") + 4;
            told << QString::fromLatin1(body.mid(start, body.indexOf('\r', start) - start));
        }
        told.sort();
        QCOMPARE(told, names);
        QCOMPARE(boxes(program.messages()).size(), 2); // nothing more was shown
        QVERIFY(program.isRunning());
    }
};

QTEST_GUILESS_MAIN(TestOutageEndToEnd)
#include "tst_outage_e2e.moc"
