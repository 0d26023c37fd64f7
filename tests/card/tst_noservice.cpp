#include "RecordingReporter.h"
#include "card/CardLink.h"
#include "card/CardReader.h"
#include "card/ReaderWatcher.h"
#include "cloud/CloudApi.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>

using namespace tolvane;

// No smart-card service: the program runs on without card reading and says nothing.
class TestNoService : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // The PC/SC client library takes its service address from here on its first
        // call: point it where no service listens.
        QVERIFY(
            qputenv("PCSCLITE_CSOCK_NAME", QDir::temp().filePath("no-pcscd.comm").toLocal8Bit()));
    }

    void silentWithoutService() {
        RecordingReporter reporter;
        CardLink link;
        QVERIFY(!link.SC_StartListening(false));
        QVERIFY(!link.hasContext());
        QVERIFY(link.readerName().isEmpty());
        QCOMPARE(link.SC_PopulateHandle(), pcsc::ScHandle(0));
        QVERIFY(!link.SC_CardPresent());

        QTemporaryDir folder;
        link.countFailedAttempt();
        CloudApi cloud(CloudConfig{});
        Settings settings;
        settings.connection = ConnectionMode::Cloud;
        CardReader reader(
            link, reporter, [&] { return settings; }, folder.path(),
            [&](const Settings &s, const QString &record) {
                cloud.cardRecord(Account::from(s), record);
            },
            QLocale::c());
        QVERIFY(!reader.SC_ReadCard());
        QCOMPARE(link.readRetries(), qint16(1));
        QVERIFY(QDir(folder.path()).isEmpty());
        QVERIFY(!link.SC_RenewLink());
        QVERIFY(link.readerName().isEmpty());
        QCOMPARE(link.SC_StopListening(), false);
        QVERIFY(reporter.texts.isEmpty());
    }

    // The reader watch waits for a service that is not there: no news, and it
    // ends when asked.
    void watchWaitsForTheService() {
        std::atomic<int> news = 0;
        ReaderWatcher watcher([&] { ++news; });
        watcher.start();
        QTest::qWait(500);
        QVERIFY(watcher.isRunning());
        QCOMPARE(news.load(), 0);
        watcher.stop();
        QVERIFY(!watcher.isRunning());
    }
};

QTEST_GUILESS_MAIN(TestNoService)
#include "tst_noservice.moc"
