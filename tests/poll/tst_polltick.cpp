#include "RecordingReporter.h"
#include "core/CardFiles.h"
#include "core/Error.h"
#include "core/Labels.h"
#include "poll/PollLoop.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>

using namespace tolvane;

namespace {

// The world one tick sees: settings, a card that answers as told, and the two
// requests, all recorded. Whenever the loop calls out, its timer must be off.
struct World {
    QTemporaryDir root;
    QString cardFolder = root.filePath(QStringLiteral("Kelvaro"));
    Settings settings;
    RecordingReporter reporter;
    QString reader = QStringLiteral("Virtual Reader 00 00");
    bool readResult = false;
    bool probeResult = false;
    bool swapped = false; // a probe that said no found another card
    bool throwOnCardGone = false;
    int reads = 0, probes = 0, clears = 0;
    QStringList uploads;
    UploadOutcome uploadOutcome = UploadOutcome::Accepted;
    bool timerWasOnDuringTick = false;
    int depth = 0, deepest = 0;         // ticks inside ticks: never
    std::function<void()> duringRead;   // what happens while a card is being read
    std::function<void()> duringUpload; // what happens while a document is being sent
    PollLoop loop;

    // drainBudgetMs: how long a tick uploads from one folder (0: one upload).
    explicit World(qint64 drainBudgetMs = FolderScan::kDrainBudgetMs)
        : loop(
              reporter, [this] { return settings; },
              PollRequests{[this](qint16 i, const QString &file, const QString &, bool) {
                               noteTimer();
                               uploads << QStringLiteral("%1:%2").arg(i).arg(
                                   QFileInfo(file).fileName());
                               if (duringUpload)
                                   duringUpload();
                               return uploadOutcome;
                           },
                           [this](const Account &account) {
                               noteTimer();
                               QCOMPARE(account.cdKey, settings.accountKey);
                               ++clears;
                               if (throwOnCardGone)
                                   throw Error(QStringLiteral("verbinding geweigerd"));
                           },
                           {}},
              cardFolder, QString(), drainBudgetMs) {
        QDir().mkpath(cardFolder);
        settings.accountKey = QStringLiteral("key");
        loop.setCardOps({[this] { return reader; },
                         [this] {
                             noteTimer();
                             ++reads;
                             deepest = qMax(deepest, ++depth);
                             if (duringRead)
                                 duringRead();
                             --depth;
                             return readResult;
                         },
                         [this] {
                             noteTimer();
                             ++probes;
                             return probeResult;
                         },
                         [this] { return swapped; }});
    }
    void noteTimer() { timerWasOnDuringTick |= loop.isRunning(); }
    void setCloud(bool cloud) {
        settings.connection = cloud ? ConnectionMode::Cloud : ConnectionMode::RemoteDesktop;
    }
    void putCardFiles(const QString &which) {
        for (const QChar c : which) {
            QFile file(cardFilePath(cardFolder, QStringLiteral("Card_%1.txt").arg(c)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("data\r\n");
        }
    }
    QString cardFilesLeft() const {
        QString left;
        for (const QString &letter :
             {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")})
            if (QFile::exists(cardFilePath(cardFolder, QStringLiteral("Card_%1.txt").arg(letter))))
                left += letter;
        return left;
    }
    void resetCounts() { reads = probes = clears = 0; }
};

} // namespace

class TestPollTick : public QObject {
    Q_OBJECT
private slots:
    void tick_data() {
        QTest::addColumn<bool>("cloud");
        QTest::addColumn<bool>("reader");
        QTest::addColumn<bool>("cardReadBefore");
        QTest::addColumn<bool>("probe");
        QTest::addColumn<bool>("readResult");
        QTest::addColumn<QString>("filesBefore");
        QTest::addColumn<int>("reads");
        QTest::addColumn<int>("probes");
        QTest::addColumn<int>("clears");
        QTest::addColumn<bool>("cardReadAfter");
        QTest::addColumn<bool>("timerAfter");
        QTest::addColumn<QString>("filesAfter");

        // clang-format off
        //                                             cloud  reader read   probe  result files  reads probes clears after  timer  left
        QTest::newRow("cloud, no reader")           << true  << false << false << false << false << "ABC" << 0 << 0 << 0 << false << true  << "ABC";
        QTest::newRow("remote desktop, no reader")  << false << false << false << false << false << "ABC" << 0 << 0 << 0 << false << false << "ABC";
        QTest::newRow("cloud, card inserted")       << true  << true  << false << false << true  << ""    << 1 << 0 << 0 << true  << true  << "";
        QTest::newRow("remote desktop, inserted")   << false << true  << false << false << true  << ""    << 1 << 0 << 0 << true  << true  << "";
        QTest::newRow("cloud, Card_A left over")    << true  << true  << false << false << false << "ABC" << 1 << 0 << 1 << false << true  << "";
        QTest::newRow("cloud, only B and C left")   << true  << true  << false << false << false << "BC"  << 1 << 0 << 0 << false << true  << "";
        QTest::newRow("cloud, empty reader")        << true  << true  << false << false << false << ""    << 1 << 0 << 0 << false << true  << "";
        QTest::newRow("remote desktop, A left")     << false << true  << false << false << false << "A"   << 1 << 0 << 0 << false << true  << "";
        QTest::newRow("cloud, card stays")          << true  << true  << true  << true  << false << "ABC" << 0 << 1 << 0 << true  << true  << "ABC";
        QTest::newRow("cloud, card taken out")      << true  << true  << true  << false << false << "ABC" << 0 << 1 << 1 << false << true  << "";
        QTest::newRow("cloud, out, files gone")     << true  << true  << true  << false << false << ""    << 0 << 1 << 1 << false << true  << "";
        QTest::newRow("remote desktop, taken out")  << false << true  << true  << false << false << "ABC" << 0 << 1 << 0 << false << true  << "";
        QTest::newRow("remote desktop, card stays") << false << true  << true  << true  << false << "ABC" << 0 << 1 << 0 << true  << true  << "ABC";
        QTest::newRow("cloud, reader gone with card") << true << false << true << false << false << "ABC" << 0 << 0 << 1 << false << true  << "";
        QTest::newRow("remote desktop, reader gone")  << false << false << true << false << false << "ABC" << 0 << 0 << 0 << false << false << "";
        // clang-format on
    }
    void tick() {
        QFETCH(bool, cloud);
        QFETCH(bool, reader);
        QFETCH(bool, cardReadBefore);
        QFETCH(bool, probe);
        QFETCH(bool, readResult);
        QFETCH(QString, filesBefore);

        World world;
        world.setCloud(cloud);
        QVERIFY(!world.loop.isRunning());
        QCOMPARE(world.loop.findChild<QTimer *>(QStringLiteral("tmrCheckCard"))->interval(), 1000);
        if (cardReadBefore) {
            world.readResult = true;
            world.loop.tmrCheckCard_Timer();
            QVERIFY(world.loop.CardRead());
        }
        world.resetCounts();
        if (!reader)
            world.reader.clear();
        world.probeResult = probe;
        world.readResult = readResult;
        world.putCardFiles(filesBefore);

        world.loop.tmrCheckCard_Timer();

        QTEST(world.reads, "reads");
        QTEST(world.probes, "probes");
        QTEST(world.clears, "clears");
        QTEST(world.loop.CardRead(), "cardReadAfter");
        QTEST(world.loop.isRunning(), "timerAfter");
        QTEST(world.cardFilesLeft(), "filesAfter");
        QVERIFY(!world.timerWasOnDuringTick);
        QVERIFY2(world.reporter.texts.isEmpty(), qPrintable(world.reporter.texts.join('\n')));
    }

    // A card that stays in the reader is read once; taking it out is noticed once.
    void cardCycle() {
        World world;
        world.setCloud(true);
        world.readResult = true;
        world.probeResult = true;
        for (int i = 0; i < 3; ++i)
            world.loop.tmrCheckCard_Timer();
        QCOMPARE(world.reads, 1);
        QCOMPARE(world.probes, 2);
        world.probeResult = false;
        world.readResult = false;
        for (int i = 0; i < 3; ++i)
            world.loop.tmrCheckCard_Timer();
        QCOMPARE(world.clears, 1);
        QCOMPARE(world.probes, 3);
        QCOMPARE(world.reads, 3);
        QVERIFY(!world.loop.CardRead());
    }

    // The folders are emptied in cloud mode only, before the card is looked at.
    void scanOnlyInCloudMode() {
        World world;
        const QString folder = world.root.filePath(QStringLiteral("docs"));
        QDir().mkpath(folder);
        QFile file(QDir(folder).filePath(QStringLiteral("x.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        world.settings.linkedFolders = QStringList{QString(), folder};

        world.setCloud(false);
        for (int i = 0; i < 3; ++i)
            world.loop.tmrCheckCard_Timer();
        QVERIFY(world.uploads.isEmpty());

        // Remote-desktop ticks do not count towards "seen twice".
        world.setCloud(true);
        world.loop.tmrCheckCard_Timer();
        QVERIFY(world.uploads.isEmpty());
        world.loop.tmrCheckCard_Timer();
        QCOMPARE(world.uploads, QStringList{QStringLiteral("1:x.txt")});
        QVERIFY(!file.exists());
        QVERIFY(!world.timerWasOnDuringTick);
    }

    // A failing step is reported under the loop's label and the tick goes on.
    void failuresKeepTheLoopGoing() {
        World world;
        world.setCloud(true);
        world.readResult = true;
        world.loop.tmrCheckCard_Timer();
        world.putCardFiles(QStringLiteral("ABC"));
        world.throwOnCardGone = true;
        world.probeResult = false;
        world.loop.tmrCheckCard_Timer();
        QCOMPARE(world.reporter.texts,
                 QStringList{QStringLiteral("verbinding geweigerd") + labels::TmrCheckCardTimer +
                             QStringLiteral(" - 0")});
        QCOMPARE(world.cardFilesLeft(), QString());
        QVERIFY(!world.loop.CardRead());
        QVERIFY(world.loop.isRunning());

        // A card operation that throws cannot stop the loop either.
        world.reporter.texts.clear();
        world.loop.setCardOps({[] { return QStringLiteral("r"); },
                               []() -> bool { throw Error(QStringLiteral("kapot")); },
                               [] { return false; },
                               {}});
        world.loop.tmrCheckCard_Timer();
        QCOMPARE(world.reporter.countContaining(labels::TmrCheckCardTimer), 1);
        QVERIFY(!world.loop.CardRead());
        QVERIFY(world.loop.isRunning());
    }

    // The loop alone starts and stops its timer; a tick that runs while it is
    // stopped leaves it running for the next one.
    void startAndStop() {
        World world;
        world.setCloud(true);
        world.loop.start();
        QVERIFY(world.loop.isRunning());
        world.loop.stop();
        QVERIFY(!world.loop.isRunning());
        world.loop.tmrCheckCard_Timer();
        QVERIFY(world.loop.isRunning());
        QVERIFY(!world.timerWasOnDuringTick);
        QCOMPARE(world.reads, 1);
    }

    // In remote-desktop mode without a reader the loop stops after a tick; choosing
    // cloud mode starts it again. A loop that was never started stays off.
    void cloudModeStartsAStoppedLoopAgain() {
        World world;
        world.reader.clear();
        world.setCloud(false);
        world.loop.resume();
        QVERIFY(!world.loop.isRunning());
        world.loop.start();
        world.loop.tmrCheckCard_Timer();
        QVERIFY(!world.loop.isRunning());
        world.loop.resume();
        QVERIFY(!world.loop.isRunning()); // still remote desktop
        world.setCloud(true);
        world.loop.resume();
        QVERIFY(world.loop.isRunning());
    }

    // Whether documents reach the service is told when it changes: unreachable with
    // the documents that wait, and reachable again after the first accepted upload.
    void serviceState() {
        World world;
        world.setCloud(true);
        QTemporaryDir docs;
        world.settings.linkedFolders = QStringList{QString(), docs.path()};
        for (const char *name : {"a.txt", "b.txt"}) {
            QFile file(docs.filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QSignalSpy told(&world.loop, &PollLoop::serviceStateChanged);
        world.uploadOutcome = UploadOutcome::Unreachable;
        world.loop.tmrCheckCard_Timer();
        world.loop.tmrCheckCard_Timer();
        QCOMPARE(told.size(), 1);
        QCOMPARE(told[0][0].toBool(), false);
        QVERIFY(told[0][1].toLongLong() > 0);
        QCOMPARE(told[0][2].toInt(), 2);
        world.loop.tmrCheckCard_Timer(); // the same state: nothing new to tell
        QCOMPARE(told.size(), 1);

        world.uploadOutcome = UploadOutcome::Accepted;
        QTest::qWait(static_cast<int>(Outage::kFirstDelayMs) + 50);
        world.loop.tmrCheckCard_Timer();
        QCOMPARE(told.size(), 2);
        QCOMPARE(told[1][0].toBool(), true);
        QCOMPARE(QDir(docs.path()).entryList(QDir::Files), QStringList{});
    }

    // News from the reader brings one tick at once, but only while the loop runs;
    // requests that pile up before it runs make one tick.
    void requestedTick() {
        World world;
        world.setCloud(true);
        world.loop.requestTick();
        QTest::qWait(50);
        QCOMPARE(world.reads, 0); // not started yet

        world.loop.start();
        for (int i = 0; i < 3; ++i)
            world.loop.requestTick();
        QTRY_COMPARE_WITH_TIMEOUT(world.reads, 1, 500);
        QTest::qWait(100);
        QCOMPARE(world.reads, 1);
        QVERIFY(world.loop.isRunning());
        QVERIFY(!world.timerWasOnDuringTick);

        world.loop.stop();
        world.loop.requestTick();
        QTest::qWait(50);
        QCOMPARE(world.reads, 1);
        QVERIFY(!world.loop.isRunning());
    }

    // News during a tick (the card is being read when the reader reports again)
    // brings exactly one more tick, right after this one and never inside it.
    void newsDuringATick() {
        World world;
        world.setCloud(true);
        world.loop.start();
        int asked = 0;
        world.duringRead = [&] {
            if (asked++ == 0) {
                world.loop.requestTick();
                world.loop.requestTick();
                QCoreApplication::processEvents(); // even a nested event loop runs no tick
            }
        };
        world.loop.requestTick();
        QTRY_COMPARE_WITH_TIMEOUT(world.reads, 2, 500);
        QTest::qWait(100);
        QCOMPARE(world.reads, 2);
        QCOMPARE(world.deepest, 1);
        QVERIFY(!world.timerWasOnDuringTick);
    }

    // A requested tick follows the card at once but leaves the folders and the
    // waiting reports to the timer: a file must look the same on two scans an
    // interval apart, not on two scans a moment apart.
    void requestedTickLeavesTheFoldersToTheTimer() {
        int deliveries = 0;
        World world;
        world.loop.setWaitingDelivery([&] { ++deliveries; });
        const QString folder = world.root.filePath(QStringLiteral("docs"));
        QDir().mkpath(folder);
        QFile file(QDir(folder).filePath(QStringLiteral("half.pdf")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("still being written");
        file.close();
        world.settings.linkedFolders = QStringList{QString(), folder};
        world.setCloud(true);

        world.loop.start();
        world.loop.tmrCheckCard_Timer(); // the file is seen for the first time
        QCOMPARE(deliveries, 1);
        world.loop.requestTick();
        QTRY_COMPARE_WITH_TIMEOUT(world.reads, 2, 500);
        QVERIFY(world.uploads.isEmpty());
        QCOMPARE(deliveries, 1);

        world.loop.tmrCheckCard_Timer(); // the next scan of the timer takes it
        QCOMPARE(world.uploads, QStringList{QStringLiteral("1:half.pdf")});
        QCOMPARE(deliveries, 2);
    }

    // A card put in while a folder drains is read in the same tick, right after the
    // upload under way; the tick that was asked for comes next, and then the drain
    // goes on where it stopped, the other folder waiting for it too.
    void cardNewsInterruptsADrain() {
        World world;
        world.setCloud(true);
        const QString invoices = world.root.filePath(QStringLiteral("invoices"));
        const QString docs = world.root.filePath(QStringLiteral("docs"));
        QStringList expected;
        for (const QString &folder : {invoices, docs}) {
            QDir().mkpath(folder);
            const int index = folder == invoices ? 0 : 1;
            for (int i = 0; i < 3; ++i) {
                const QString name = QStringLiteral("doc%1.txt").arg(i);
                QFile file(QDir(folder).filePath(name));
                QVERIFY(file.open(QIODevice::WriteOnly));
                expected << QStringLiteral("%1:%2").arg(index).arg(name);
            }
        }
        world.settings.linkedFolders = QStringList{invoices, docs};
        world.loop.start();
        world.loop.tmrCheckCard_Timer(); // the files are seen, no card yet
        QCOMPARE(world.uploads, QStringList{});

        int probesBeforeThird = -1;
        world.duringUpload = [&] {
            if (world.uploads.size() == 2) {
                world.readResult = true; // a card goes in, the reader tells
                world.probeResult = true;
                world.loop.requestTick();
            }
            if (world.uploads.size() == 3)
                probesBeforeThird = world.probes;
        };
        world.loop.tmrCheckCard_Timer();
        QCOMPARE(world.uploads.size(), 2); // the invoices folder's first two
        QVERIFY(world.uploads.filter(QStringLiteral("0:")).size() == 2);
        QVERIFY(world.loop.CardRead());
        QCOMPARE(world.probes, 0);

        // The tick that was asked for follows the card (a probe) before the drain
        // goes on by itself, without the timer.
        QTRY_COMPARE_WITH_TIMEOUT(world.uploads.size(), 6, 10000);
        QCOMPARE(probesBeforeThird, 1);
        QStringList sent = world.uploads;
        sent.sort();
        QCOMPARE(sent, expected);
        QCOMPARE(world.uploads.mid(0, 3).filter(QStringLiteral("0:")).size(), 3);
        for (const QString &folder : {invoices, docs})
            QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{});
    }

    // A tick whose time for uploads ran out is followed at once by one that goes on
    // down the same listing, not an interval later: with one upload per tick, the
    // folder empties while the timer hardly ticks, and no tick runs inside another.
    void drainGoesOnWithoutWaiting() {
        World world(0);
        world.setCloud(true);
        const QString folder = world.root.filePath(QStringLiteral("docs"));
        QDir().mkpath(folder);
        constexpr int kFiles = 30;
        for (int i = 0; i < kFiles; ++i) {
            QFile file(QDir(folder).filePath(QStringLiteral("doc%1.txt").arg(i)));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        world.settings.linkedFolders = QStringList{QString(), folder};
        world.loop.start();
        world.loop.tmrCheckCard_Timer(); // the files are seen
        QSignalSpy timerTicks(world.loop.findChild<QTimer *>(QStringLiteral("tmrCheckCard")),
                              &QTimer::timeout);
        world.loop.tmrCheckCard_Timer(); // the first upload
        QCOMPARE(world.uploads.size(), 1);

        // Driven by the timer alone, the rest would take one tick each.
        QTRY_COMPARE_WITH_TIMEOUT(world.uploads.size(), kFiles, 20000);
        QVERIFY2(timerTicks.size() < 3, qPrintable(QString::number(timerTicks.size())));
        QCOMPARE(world.uploads.removeDuplicates(), 0);
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{});
        QVERIFY(world.reads >= kFiles); // every tick followed the card
        QCOMPARE(world.deepest, 1);
        QVERIFY(!world.timerWasOnDuringTick);
        QVERIFY(world.loop.isRunning());
    }

    // A drain that goes on at once keeps the rule for new files: a file first seen
    // by the listing being drained, or put in the folder during the drain, goes only
    // once it has looked the same for an interval, after the files seen before it.
    void newFileDuringADrainWaitsAnInterval_data() {
        QTest::addColumn<bool>("inTheListing");
        QTest::newRow("first seen by the listing being drained") << true;
        QTest::newRow("put in the folder during the drain") << false;
    }
    void newFileDuringADrainWaitsAnInterval() {
        QFETCH(bool, inTheListing);
        World world(0);
        world.setCloud(true);
        const QString folder = world.root.filePath(QStringLiteral("docs"));
        QDir().mkpath(folder);
        const auto put = [&](const QString &name) {
            QFile file(QDir(folder).filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        };
        constexpr int kOld = 20, kNew = 5;
        for (int i = 0; i < kOld; ++i)
            put(QStringLiteral("old%1.txt").arg(i));
        world.settings.linkedFolders = QStringList{QString(), folder};
        world.loop.start();
        world.loop.tmrCheckCard_Timer(); // the old files are seen

        QElapsedTimer newSince;
        QList<qint64> newSentAfterMs;
        const auto putNew = [&] {
            for (int i = 0; i < kNew; ++i)
                put(QStringLiteral("new%1.txt").arg(i));
            newSince.start();
        };
        world.duringUpload = [&] {
            if (world.uploads.last().startsWith(QLatin1String("1:new")))
                newSentAfterMs << newSince.elapsed();
            else if (!inTheListing && world.uploads.size() == 1)
                putNew();
        };
        if (inTheListing)
            putNew();
        world.loop.tmrCheckCard_Timer(); // the first upload, the drain goes on

        QTRY_COMPARE_WITH_TIMEOUT(world.uploads.size(), kOld + kNew, 30000);
        QCOMPARE(world.uploads.removeDuplicates(), 0);
        QCOMPARE(newSentAfterMs.size(), kNew);
        // The timer is a coarse one: it may fire up to 5 % early.
        for (const qint64 ms : newSentAfterMs)
            QVERIFY2(ms >= PollLoop::kIntervalMs * 95 / 100, qPrintable(QString::number(ms)));
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{});
        if (!inTheListing) // not in the listing: after all of it
            QCOMPARE(world.uploads.mid(kOld).filter(QStringLiteral("1:new")).size(), kNew);
    }

    // Remote-desktop mode without a reader stops its timer; a reader that is
    // attached later starts the loop again.
    void readerAttachedLater() {
        World world;
        world.setCloud(false);
        world.reader.clear();
        world.loop.start();
        world.loop.tmrCheckCard_Timer();
        QVERIFY(!world.loop.isRunning());
        QCOMPARE(world.reads, 0);

        world.reader = QStringLiteral("Virtual Reader 00 00");
        world.readResult = true;
        world.loop.requestTick();
        QTRY_COMPARE_WITH_TIMEOUT(world.reads, 1, 500);
        QVERIFY(world.loop.CardRead());
        QVERIFY(world.loop.isRunning());
    }

    // The card that was read is gone while another is in (swapped between two
    // looks): the old one's files go and the service hears of it, then the new
    // card is read at once, not a timer interval later.
    void cardSwapped() {
        World world;
        world.setCloud(true);
        world.readResult = true;
        world.loop.start();
        world.loop.tmrCheckCard_Timer();
        QVERIFY(world.loop.CardRead());
        world.putCardFiles(QStringLiteral("ABC"));
        world.resetCounts();

        world.probeResult = false; // not the card that was read
        world.swapped = true;
        world.duringRead = [&] { QCOMPARE(world.cardFilesLeft(), QString()); };
        world.loop.tmrCheckCard_Timer();
        QCOMPARE(world.clears, 1);
        QVERIFY(!world.loop.CardRead());
        QTRY_COMPARE_WITH_TIMEOUT(world.reads, 1, 500);
        QVERIFY(world.loop.CardRead());
        QCOMPARE(world.clears, 1);
    }

    // A card that only went out is not looked for again at once: the smart-card
    // service may not have seen it go yet and would still offer it, and a read of
    // a card that no longer answers fails. The next news (or the timer) comes first.
    void cardTakenOutWaitsForNews() {
        World world;
        world.setCloud(true);
        world.readResult = true;
        world.loop.start();
        world.loop.tmrCheckCard_Timer();
        world.resetCounts();
        world.probeResult = false;
        world.loop.tmrCheckCard_Timer();
        QCOMPARE(world.clears, 1);
        QTest::qWait(300);
        QCOMPARE(world.reads, 0);
        world.loop.requestTick(); // the card goes in again
        QTRY_COMPARE_WITH_TIMEOUT(world.reads, 1, 500);
    }

    // Once enabled, the timer drives the ticks by itself and keeps going.
    void timerDrivesTheLoop() {
        World world;
        world.setCloud(false);
        world.loop.start();
        QTRY_VERIFY_WITH_TIMEOUT(world.reads >= 2, 10000);
        QVERIFY(world.loop.isRunning());
    }
};

QTEST_GUILESS_MAIN(TestPollTick)
#include "tst_polltick.moc"
