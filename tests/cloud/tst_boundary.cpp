// The multipart boundary: the random one, and the watch that finds it in a
// stream read piece by piece, wherever the pieces are cut.
#include "cloud/Boundary.h"

#include <QRegularExpression>
#include <QtTest>

using namespace tolvane;

class TestBoundary : public QObject {
    Q_OBJECT

private slots:
    void streamWatch_data();
    void streamWatch();
    void watchRestartsPerStream();
    void randomBoundary();
};

void TestBoundary::streamWatch_data() {
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<bool>("found");

    // The boundary is the exact, case-sensitive bytes "--AaB03x", found anywhere in the stream,
    // not only at a line start.
    QTest::newRow("absent") << QByteArray("plain text\r\nwith lines\r\n") << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("the whole stream") << QByteArray("--AaB03x") << true;
    QTest::newRow("at the start") << QByteArray("--AaB03x--\r\nrest") << true;
    QTest::newRow("at the end") << QByteArray("text\r\n--AaB03x") << true;
    QTest::newRow("in a line") << QByteArray("see --AaB03x above") << true;
    // A broken partial match must not swallow the start of the real boundary that follows it.
    QTest::newRow("after a run of hyphens") << QByteArray("-----AaB03x") << true;
    QTest::newRow("after a false start") << QByteArray("--AaB0--AaB03x") << true;
    QTest::newRow("one hyphen") << QByteArray("\r\n-AaB03x\r\n") << false;
    QTest::newRow("cut short at the end") << QByteArray("text\r\n--AaB03") << false;
    QTest::newRow("other case") << QByteArray("--aab03x --AAB03X") << false;
    // An embedded NUL, kept by giving the length 9, breaks the match.
    QTest::newRow("interrupted") << QByteArray("--AaB\x00"
                                               "03x",
                                               9)
                                 << false;
}

// Every way of cutting the stream in two, and every fixed piece size.
void TestBoundary::streamWatch() {
    QFETCH(QByteArray, stream);
    QFETCH(bool, found);
    // Cuts run from 0 to the full size, so each half can be empty. Only the second feed's result
    // is checked, so feed reports whether the boundary has been seen anywhere in the stream so
    // far.
    for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
        StreamWatch watch("--AaB03x");
        watch.feed(stream.constData(), cut);
        QVERIFY2(watch.feed(stream.constData() + cut, stream.size() - cut) == found,
                 qPrintable(QStringLiteral("cut at %1").arg(cut)));
    }
    // The max(…, 1) gives an empty stream one pass, in which nothing is fed and seen stays false.
    for (qsizetype piece = 1; piece <= std::max<qsizetype>(stream.size(), 1); ++piece) {
        StreamWatch watch("--AaB03x");
        bool seen = false;
        for (qsizetype at = 0; at < stream.size(); at += piece)
            seen = watch.feed(stream.constData() + at, std::min(piece, stream.size() - at));
        QVERIFY2(seen == found, qPrintable(QStringLiteral("pieces of %1").arg(piece)));
    }
}

// Two files are two streams: the end of one and the start of the next never
// make up the boundary together.
void TestBoundary::watchRestartsPerStream() {
    StreamWatch watch("--AaB03x");
    // "--AaB" here and "03x" after the restart would form the boundary if a partial match carried
    // over.
    QVERIFY(!watch.feed("end of one --AaB", 16));
    watch.restart();
    QVERIFY(!watch.feed("03x start of the next", 21));
    QVERIFY(watch.feed(" --AaB03x", 9));
    // restart also clears a boundary already found, so the clean feed after it reports false.
    watch.restart();
    QVERIFY(!watch.feed("clean", 5));
}

void TestBoundary::randomBoundary() {
    // A boundary is 32 ASCII letters or digits, and two calls give different values.
    static const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9]{32}$"));
    const QByteArray first = tolvane::randomBoundary();
    const QByteArray second = tolvane::randomBoundary();
    QVERIFY2(shape.match(QString::fromLatin1(first)).hasMatch(), first.constData());
    QVERIFY2(shape.match(QString::fromLatin1(second)).hasMatch(), second.constData());
    QVERIFY(first != second);
}

QTEST_GUILESS_MAIN(TestBoundary)
#include "tst_boundary.moc"
