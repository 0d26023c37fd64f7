#include "core/EventWait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <memory>

using namespace tolvane;

class TestEventWait : public QObject {
    Q_OBJECT
private slots:
    void endsWhenItsEventCame_data();
    void endsWhenItsEventCame();
    void nestedWaitEndsFirst();
    void aThreadToldToEndWaitsNoLonger();
};

void TestEventWait::endsWhenItsEventCame_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("arrives");
    QTest::newRow("woken by a slot") << "wake" << true;
    QTest::newRow("woken by a named signal") << "signal" << true;
    QTest::newRow("no wake: checked once a second") << "poll" << true;
    QTest::newRow("never: the deadline ends it") << "never" << false;
}

// The condition is set by a timer on this thread, as a socket's bytes would be:
// the wait must return as soon as it holds, and only then.
void TestEventWait::endsWhenItsEventCame() {
    QFETCH(QString, how);
    QFETCH(bool, arrives);
    EventWait wait;
    bool came = false;
    QTimer source;
    source.setSingleShot(true);
    if (how == QLatin1String("signal"))
        wait.wakeOn(&source, &QTimer::timeout);
    QObject::connect(&source, &QTimer::timeout, [&] {
        if (how == QLatin1String("never"))
            return;
        came = true;
        if (how == QLatin1String("wake"))
            wait.wake();
    });
    source.start(50);
    const bool ended = wait.until([&] { return came; }, QDeadlineTimer(arrives ? 30000 : 300));
    QCOMPARE(ended, arrives);
    QCOMPARE(came, arrives);
}

// A slot that waits while another wait runs finishes before the outer wait goes
// on, and the outer one returns only once its own condition holds.
void TestEventWait::nestedWaitEndsFirst() {
    EventWait outer;
    EventWait inner;
    QStringList order;
    bool outerDone = false;
    QTimer::singleShot(20, [&] {
        order << "inner begins";
        bool innerDone = false;
        QTimer::singleShot(50, [&] {
            innerDone = true;
            outerDone = true; // set while the inner wait still runs
            outer.wake();
            inner.wake();
        });
        QVERIFY(inner.until([&] { return innerDone; }, QDeadlineTimer(30000)));
        order << "inner ends";
    });
    QVERIFY(outer.until([&] { return outerDone; }, QDeadlineTimer(30000)));
    order << "outer ends";
    QCOMPARE(order, QStringList({"inner begins", "inner ends", "outer ends"}));
}

// Once a thread is told to end, no event loop runs on it: a wait there must give
// up instead of turning round until its deadline (here: none).
void TestEventWait::aThreadToldToEndWaitsNoLonger() {
    bool result = true;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        QThread::currentThread()->exit(0);
        EventWait wait;
        result = wait.until([] { return false; }, QDeadlineTimer(QDeadlineTimer::Forever));
    }));
    thread->start();
    QVERIFY2(thread->wait(60000), "the wait went on after its thread was told to end");
    QCOMPARE(result, false);
}

QTEST_GUILESS_MAIN(TestEventWait)
#include "tst_eventwait.moc"
