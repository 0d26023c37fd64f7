#include "RecordingReporter.h"
#include "card/CardLink.h"
#include "card/CardReader.h"
#include "cloud/CloudApi.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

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
        CardLink link(reporter);
        QVERIFY(!link.SC_StartListening());
        QCOMPARE(link.CardContext, pcsc::ScHandle(0));
        QVERIFY(link.ReaderName.isEmpty());
        QCOMPARE(link.SC_PopulateHandle(), pcsc::ScHandle(0));
        QVERIFY(!link.SC_CardPresent());

        QTemporaryDir folder;
        link.ReadRetries = 1;
        CloudApi cloud(CloudConfig{});
        Settings settings;
        settings.optSoort = 1;
        CardReader reader(
            link, reporter, [&] { return settings; }, folder.path(), cloud);
        QVERIFY(!reader.SC_ReadCard());
        QCOMPARE(link.ReadRetries, qint16(1));
        QVERIFY(QDir(folder.path()).isEmpty());
        QCOMPARE(link.SC_StopListening(), false);
        QVERIFY(reporter.texts.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestNoService)
#include "tst_noservice.moc"
