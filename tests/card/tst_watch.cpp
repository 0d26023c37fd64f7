// What the reader watch makes of the states the smart-card service reports, and
// how reader lists are read: no card reader needed.
#include "card/CardLink.h"
#include "card/ReaderWatcher.h"

#include <QtTest>

using namespace tolvane;
using namespace tolvane::pcsc;

namespace {
// Shifts a count into the upper 16 bits of a reader state word, so it can be or-ed with the kState
// flags: events(3) is 0x30000.
constexpr quint32 events(quint32 count) {
    return count << 16;
}
} // namespace

class TestWatch : public QObject {
    Q_OBJECT
private slots:
    // A state matters when presence, availability or muteness changes, or when the count alone
    // changes. A count change with a card present on both sides means the card was swapped.
    // Gaining or losing the in-use or exclusive flags with the same count does not matter.
    void whatMatters_data() {
        QTest::addColumn<quint32>("before");
        QTest::addColumn<quint32>("after");
        QTest::addColumn<bool>("matters");

        const quint32 empty = kStateEmpty, present = kStatePresent;
        QTest::newRow("card put in") << (empty | events(2)) << (present | events(3)) << true;
        QTest::newRow("card taken out") << (present | events(3)) << (empty | events(4)) << true;
        QTest::newRow("card swapped between two looks")
            << (present | events(3)) << (present | events(5)) << true;
        QTest::newRow("a program connects")
            << (present | events(3)) << (present | kStateInUse | events(3)) << false;
        QTest::newRow("a program takes it alone")
            << (present | events(3)) << (present | kStateInUse | kStateExclusive | events(3))
            << false;
        QTest::newRow("the program lets go")
            << (present | kStateInUse | events(3)) << (present | events(3)) << false;
        QTest::newRow("reader taken away") << (present | events(3)) << kStateUnknown << true;
        QTest::newRow("reader stops answering") << empty << kStateUnavailable << true;
        QTest::newRow("card does not answer") << present << (present | kStateMute) << true;
        // The first look at a reader always counts, whatever it finds.
        QTest::newRow("first look at a reader") << kStateUnaware << (empty | events(0)) << true;
        QTest::newRow("nothing new") << (empty | events(4)) << (empty | events(4)) << false;
    }
    void whatMatters() {
        QFETCH(quint32, before);
        QFETCH(quint32, after);
        QTEST(readerStateMatters(before, after), "matters");
    }

    // The reader list itself comes first; what was known of a reader stays known,
    // a new reader is looked at afresh, a reader taken away is no longer watched.
    void statesFollowTheReaderList() {
        // Entry 0 is the PnP notification pseudo-reader, followed by the readers in list order,
        // all starting unaware.
        QList<ReaderState> before = statesToWatch({"Reader A", "Reader B"}, {});
        QCOMPARE(before.size(), 3);
        QCOMPARE(before[0].reader, QByteArray("\\\\?PnP?\\Notification"));
        for (const ReaderState &state : before)
            QCOMPARE(state.currentState, kStateUnaware);
        before[0].currentState = events(2);
        before[1].currentState = kStatePresent | events(7);
        before[2].currentState = kStateEmpty;

        // Readers are matched by name, so Reader A keeps its state. Reader B is dropped, Reader C
        // starts unaware, and the notification entry keeps its own state.
        const QList<ReaderState> after = statesToWatch({"Reader A", "Reader C"}, before);
        QCOMPARE(after.size(), 3);
        QCOMPARE(after[0].currentState, events(2));
        QCOMPARE(after[1].reader, QByteArray("Reader A"));
        QCOMPARE(after[1].currentState, kStatePresent | events(7));
        QCOMPARE(after[2].reader, QByteArray("Reader C"));
        QCOMPARE(after[2].currentState, kStateUnaware);

        // An empty reader list still leaves the notification entry to watch.
        QCOMPARE(statesToWatch({}, after).size(), 1);
    }

    void readerLists_data() {
        // The list is NUL-separated names ended by a double NUL; the explicit lengths keep the
        // embedded NULs.
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QList<QByteArray>>("raw"); // as the platform takes them back
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("first");
        QTest::newRow("two readers")
            << QByteArray("Reader A\0Reader B\0\0", 19) << QList<QByteArray>{"Reader A", "Reader B"}
            << QStringList{"Reader A", "Reader B"} << "Reader A";
        QTest::newRow("surrounding spaces")
            << QByteArray(" Reader A \0\0", 12) << QList<QByteArray>{" Reader A "}
            << QStringList{"Reader A"} << "Reader A";
        QTest::newRow("no reader")
            << QByteArray("\0\0", 2) << QList<QByteArray>{} << QStringList{} << "";
        // A list cut off before its terminator still yields its last partial name.
        QTest::newRow("cut off without its end")
            << QByteArray("Reader A\0Read", 13) << QList<QByteArray>{"Reader A", "Read"}
            << QStringList{"Reader A", "Read"} << "Reader A";
        // readerNames trims names and drops blank ones. firstReaderName does not skip a blank
        // first name, so it gives an empty result even though Reader B exists.
        QTest::newRow("a first name of spaces alone")
            << QByteArray("   \0Reader B\0\0", 14) << QList<QByteArray>{"   ", "Reader B"}
            << QStringList{"Reader B"} << "";
    }
    void readerLists() {
        QFETCH(QByteArray, list);
        // splitReaderList keeps each name's raw bytes, spaces included, as the platform expects
        // them back.
        QTEST(splitReaderList(list.constData(), list.size()), "raw");
        QTEST(readerNames(list.constData(), list.size()), "names");
        QTEST(firstReaderName(list.constData(), list.size()), "first");
    }
};

QTEST_GUILESS_MAIN(TestWatch)
#include "tst_watch.moc"
