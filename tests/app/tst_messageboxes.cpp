// Message boxes asked for by work on other threads, as the poll loop and the
// article listener ask for them: shown on the user-interface thread, one at a
// time, each thread's in its own order, and the work waits for its box. Once the
// program closes, the work goes on without a box.
#include "Watchers.h"

#include "app/MessageBoxReporter.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace tolvane;

namespace {

// Work on a thread of its own that shows its messages one after another and
// counts those it got past.
class Worker {
public:
    Worker(MessageBoxReporter &reporter, const QStringList &texts)
        : m_reporter(reporter), m_thread(QThread::create([this, texts] {
              for (const QString &text : texts) {
                  m_reporter.showMessage(text, MessageIcon::Warning);
                  ++m_past;
              }
          })) {
        m_thread->start();
    }
    ~Worker() {
        // A worker still waiting for a box when a test has failed is let go.
        m_reporter.close();
        if (!m_thread->wait(20000))
            qFatal("a worker still waits for its box after the reporter was closed");
    }
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    int past() const { return m_past.load(); }
    bool finished() const { return m_thread->isFinished(); }

private:
    MessageBoxReporter &m_reporter;
    std::atomic<int> m_past = 0;
    std::unique_ptr<QThread> m_thread;
};

} // namespace

class TestMessageBoxes : public QObject {
    Q_OBJECT

private slots:
    // The box is the one the user sees, and the work goes on only once it is closed.
    void workWaitsForItsBox() {
        MessageBoxReporter reporter;
        BoxWatcher boxes;
        boxes.holdMs = 500;
        int pastWhileOpen = -1;
        Worker worker(reporter, {QStringLiteral("Upload mislukt")});
        boxes.beforeClose = [&](const BoxWatcher::Box &) { pastWhileOpen = worker.past(); };

        QTRY_VERIFY_WITH_TIMEOUT(worker.finished(), 15000);
        QCOMPARE(boxes.boxes.size(), 1);
        const BoxWatcher::Box &box = boxes.boxes.first();
        QCOMPARE(box.title, QStringLiteral("Tolvane"));
        QCOMPARE(box.text, QStringLiteral("Upload mislukt"));
        QCOMPARE(box.icon, QMessageBox::Warning);
        QCOMPARE(box.buttons, QStringList{QStringLiteral("OK")});
        QCOMPARE(pastWhileOpen, 0);
        QCOMPARE(worker.past(), 1);
    }

    // Two threads ask for boxes at the same time: never two open at once, every
    // box shown, each thread's in the order it asked for them, and each thread
    // past a box only once that box was closed.
    void boxesOfTwoThreadsOneAtATime() {
        MessageBoxReporter reporter;
        BoxWatcher boxes;
        boxes.holdMs = 200;
        Worker first(reporter, {QStringLiteral("A1"), QStringLiteral("A2"), QStringLiteral("A3")});
        Worker second(reporter, {QStringLiteral("B1"), QStringLiteral("B2"), QStringLiteral("B3")});
        QStringList closed;
        QList<int> pastAtClose; // of the thread whose box closes
        boxes.beforeClose = [&](const BoxWatcher::Box &box) {
            closed << box.text;
            pastAtClose << (box.text.startsWith('A') ? first : second).past();
        };

        QTRY_VERIFY_WITH_TIMEOUT(first.finished() && second.finished(), 30000);
        QCOMPARE(boxes.mostOpenAtOnce, 1);
        QCOMPARE(closed.size(), 6);
        QStringList fromFirst;
        QStringList fromSecond;
        for (qsizetype i = 0; i < closed.size(); ++i) {
            QStringList &own = closed[i].startsWith('A') ? fromFirst : fromSecond;
            // The thread was still waiting for this box when it was closed.
            QCOMPARE(pastAtClose[i], own.size());
            own << closed[i];
        }
        QCOMPARE(fromFirst, QStringList({"A1", "A2", "A3"}));
        QCOMPARE(fromSecond, QStringList({"B1", "B2", "B3"}));
    }

    // After close() (the program is ending) no thread waits for a box: neither
    // one whose box is open, nor one waiting for its turn, nor one asking later.
    void afterCloseWorkGoesOnWithoutABox() {
        MessageBoxReporter reporter;
        BoxWatcher boxes;
        boxes.holdMs = -1; // the user leaves the box open
        std::unique_ptr<Worker> waiting;
        bool closed = false;
        bool wentOnWhileOpen = false;
        // Runs inside the open box's event loop, as the tray menu's "Stoppen" would.
        QTimer user;
        user.setInterval(20);
        connect(&user, &QTimer::timeout, this, [&] {
            if (!waiting) {
                if (boxes.openBoxes() == 1)
                    waiting = std::make_unique<Worker>(reporter, QStringList{"Derde"});
                return;
            }
            if (!closed) {
                QTest::qSleep(300); // the second worker is waiting for its turn
                reporter.close();
                closed = true;
            }
        });
        user.start();
        Worker showing(reporter, {QStringLiteral("Eerste"), QStringLiteral("Tweede")});
        // The user closes the box once both workers have gone on, or after a long
        // while when they have not.
        QTimer release;
        release.setInterval(20);
        QElapsedTimer patience;
        patience.start();
        connect(&release, &QTimer::timeout, this, [&] {
            const bool wentOn = closed && showing.finished() && waiting && waiting->finished();
            if (!wentOn && patience.elapsed() < 15000)
                return;
            wentOnWhileOpen = wentOn && boxes.openBoxes() == 1;
            release.stop();
            boxes.closeAll();
        });
        release.start();

        QTRY_VERIFY_WITH_TIMEOUT(!release.isActive() && boxes.openBoxes() == 0, 30000);
        QVERIFY(wentOnWhileOpen);
        QCOMPARE(showing.past(), 2);
        QCOMPARE(waiting->past(), 1);
        QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Eerste")});

        Worker later(reporter, {QStringLiteral("Vierde")});
        QTRY_VERIFY_WITH_TIMEOUT(later.finished(), 15000);
        QTest::qWait(300);
        QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Eerste")});
    }
};

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    TestMessageBoxes test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_messageboxes.moc"
