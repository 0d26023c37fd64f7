#include "core/Backoff.h"

#include <QtTest>

#include <limits>

using namespace tolvane;

class TestBackoff : public QObject {
    Q_OBJECT
private slots:
    // The delays of the two schedules in use (the service unreachable, a document
    // refused), where they start, where they stop growing, and counts no failure
    // run reaches but a stored or corrupted count may hold.
    void delay_data() {
        QTest::addColumn<qint64>("first");
        QTest::addColumn<qint64>("longest");
        QTest::addColumn<int>("failures");
        QTest::addColumn<qint64>("delay");

        const qint64 fiveMinutes = 5 * 60 * 1000;
        const qint64 hour = 60 * 60 * 1000;
        QTest::newRow("first failure") << qint64(1000) << fiveMinutes << 1 << qint64(1000);
        QTest::newRow("second doubles") << qint64(1000) << fiveMinutes << 2 << qint64(2000);
        QTest::newRow("ninth: 256 s") << qint64(1000) << fiveMinutes << 9 << qint64(256000);
        QTest::newRow("tenth: capped") << qint64(1000) << fiveMinutes << 10 << fiveMinutes;
        QTest::newRow("no failure counts as one")
            << qint64(1000) << fiveMinutes << 0 << qint64(1000);
        QTest::newRow("negative count") << qint64(1000) << fiveMinutes << -3 << qint64(1000);
        QTest::newRow("thirteenth of an hour: 4096 s capped") << qint64(1000) << hour << 13 << hour;
        QTest::newRow("twelfth of an hour: 2048 s")
            << qint64(1000) << hour << 12 << qint64(2048000);
        QTest::newRow("a count past any shift")
            << qint64(1000) << hour << std::numeric_limits<int>::max() << hour;
        QTest::newRow("first above the longest")
            << qint64(5000) << qint64(3000) << 1 << qint64(3000);
    }
    void delay() {
        QFETCH(qint64, first);
        QFETCH(qint64, longest);
        QFETCH(int, failures);
        QTEST(Backoff(first, longest).delayMs(failures), "delay");
    }
};

QTEST_GUILESS_MAIN(TestBackoff)
#include "tst_backoff.moc"
