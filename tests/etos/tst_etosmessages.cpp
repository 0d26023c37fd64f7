/*
 * Exercises EtosMessageHandler, which collects text that arrives in arbitrary pieces, holds it in
 * a buffer until the end marker </ETOSConnect> appears, and returns one Outcome per finished
 * message. Each Outcome carries an optional reply, an optional article text and a list of
 * failures. The data-driven pieces test feeds a row's pieces in order, joins the replies of each
 * receive call into one string per piece, and then compares replies, posted articles, the failure
 * count and what is left in the buffer. Two further tests check the bound on the buffer and that
 * reset drops a partly received message.
 */
#include "etos/EtosMessages.h"

#include <QtTest>

using namespace tolvane;

namespace {

// Wraps a function value and an optional request body in a complete declared message, so every row
// ends with the exact end marker the handler waits for.
QString message(const QString &function, const QString &request = {}) {
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"windows-1252\"?><ETOSConnect><HEAD>"
                          "<REQUEST><FUNCTION>") +
           function + QStringLiteral("</FUNCTION>") + request +
           QStringLiteral("</REQUEST></HEAD></ETOSConnect>");
}

// Each PARAMETER built here, when placed directly in REQUEST, is expected to become one article
// line.
QString parameter(const QString &fields) {
    return QStringLiteral("<PARAMETER>") + fields + QStringLiteral("</PARAMETER>");
}

// This is the reply expected for functions 1 and 5, for a message without FUNCTION, and for an
// unreadable function number.
const QString kStandard = etos::StandardReply;

} // namespace

class TestEtosMessages : public QObject {
    Q_OBJECT
private slots:
    // Pieces in; per piece the reply ("" for none), and every article text posted.
    void pieces_data() {
        QTest::addColumn<QStringList>("pieces");
        QTest::addColumn<QStringList>("replies");
        QTest::addColumn<QStringList>("articles");
        // The failure count is summed over all outcomes of all pieces; bufferAfter is
        // strEtosBuffer() once the last piece has been fed.
        QTest::addColumn<int>("failures");
        QTest::addColumn<QString>("bufferAfter");

        const QString five = message(QStringLiteral("5"));
        // The cuts fall at characters 20 and 50, so only the third piece completes the message and
        // the first two record "".
        QTest::newRow("three pieces, answered once at the end")
            << QStringList{five.left(20), five.mid(20, 30), five.mid(50)}
            << QStringList{"", "", kStandard} << QStringList{} << 0 << "";

        const QString two = message(QStringLiteral("2"), QStringLiteral("<TNR>4711</TNR>"));
        QString twoAnswer = two;
        // A function 2 reply is the received message itself with </HEAD> replaced by
        // etos::PartInfoInsert, so the expectation is built the same way.
        twoAnswer.replace(QStringLiteral("</HEAD>"), etos::PartInfoInsert);
        QTest::newRow("function 2 in two pieces: the whole message with the insert")
            << QStringList{two.left(60), two.mid(60)} << QStringList{"", twoAnswer} << QStringList{}
            << 0 << "";
        // The CDATA section holds a literal "</HEAD>", and the expected reply replaces it too, so
        // the substitution works on the text, not on the parsed tree.
        const QString twoHeads = QStringLiteral("<ETOSConnect><HEAD><FUNCTION>2</FUNCTION></HEAD>"
                                                "<X><![CDATA[</HEAD>]]></X></ETOSConnect>");
        QTest::newRow("function 2: every </HEAD>, character data included")
            << QStringList{twoHeads}
            << QStringList{QStringLiteral("<ETOSConnect><HEAD><FUNCTION>2</FUNCTION>") +
                           etos::PartInfoInsert + QStringLiteral("<X><![CDATA[") +
                           etos::PartInfoInsert + QStringLiteral("]]></X></ETOSConnect>")}
            << QStringList{} << 0 << "";
        // "02" still reads as function 2; with no </HEAD> present, nothing is replaced.
        const QString twoNoHead =
            QStringLiteral("<ETOSConnect><REQUEST><FUNCTION>02</FUNCTION></REQUEST></ETOSConnect>");
        QTest::newRow("function 2 without </HEAD>: the message unchanged")
            << QStringList{twoNoHead} << QStringList{twoNoHead} << QStringList{} << 0 << "";
        // The leading "xy" stays in the reply, even though these characters are not markup.
        QTest::newRow("function 2 keeps stray characters in its answer")
            << QStringList{QStringLiteral("xy") + twoNoHead}
            << QStringList{QStringLiteral("xy") + twoNoHead} << QStringList{} << 0 << "";

        // Each article becomes "-128", TNR, DESCRIPT, QUAN and PRICE, each followed by a tab, then
        // CRLF, and both lines form one posted string. The second article shows that the x: prefix
        // and the lower-case descript still match.
        QTest::newRow("function 01 with two articles")
            << QStringList{message(
                   QStringLiteral("01"),
                   parameter(QStringLiteral("<TNR>1K0 129 620</TNR><DESCRIPT>Luchtfilter"
                                            "</DESCRIPT><QUAN>1</QUAN><PRICE>24,95</PRICE>")) +
                       parameter(QStringLiteral("<x:TNR>N 105</x:TNR><descript>Bout</descript>"
                                                "<QUAN>4</QUAN><PRICE>0,80</PRICE>")))}
            << QStringList{kStandard}
            << QStringList{"-128\t1K0 129 620\tLuchtfilter\t1\t24,95\t\r\n"
                           "-128\tN 105\tBout\t4\t0,80\t\r\n"}
            << 0 << "";
        // Missing DESCRIPT and PRICE become empty fields, so the line is "-128\t7\t\t2\t\t\r\n".
        QTest::newRow("an article without a price keeps its five tabs")
            << QStringList{message(QStringLiteral("1"),
                                   parameter(QStringLiteral("<TNR>7</TNR><QUAN>2</QUAN>")))}
            << QStringList{kStandard} << QStringList{"-128\t7\t\t2\t\t\r\n"} << 0 << "";
        // Only the last candidate counts: the lower-case name, the prefixed name, a PARAMETER
        // nested inside INFO and the comment are all skipped.
        QTest::newRow("only children named PARAMETER exactly are articles")
            << QStringList{message(
                   QStringLiteral("1"),
                   QStringLiteral("<parameter><TNR>1</TNR></parameter><x:PARAMETER><TNR>2</TNR>"
                                  "</x:PARAMETER><INFO><PARAMETER><TNR>3</TNR></PARAMETER></INFO>"
                                  "<!-- c -->") +
                       parameter(QStringLiteral("<TNR>4</TNR>")))}
            << QStringList{kStandard} << QStringList{"-128\t4\t\t\t\t\r\n"} << 0 << "";
        // The expected articles value is a list holding one empty string, meaning the outcome sets
        // articles to "".
        QTest::newRow("function 1 without articles still posts")
            << QStringList{message(QStringLiteral("1"))} << QStringList{kStandard}
            << QStringList{""} << 0 << "";
        // A missing REQUEST adds one failure, but the empty article text and the standard reply
        // are still produced.
        QTest::newRow("function 1 without REQUEST: reported, posted empty, answered")
            << QStringList{QStringLiteral("<ETOSConnect><FUNCTION>1</FUNCTION></ETOSConnect>")}
            << QStringList{kStandard} << QStringList{""} << 1 << "";

        QTest::newRow("function 5")
            << QStringList{five} << QStringList{kStandard} << QStringList{} << 0 << "";
        // A missing FUNCTION gives the standard reply and reports nothing.
        QTest::newRow("no FUNCTION")
            << QStringList{QStringLiteral("<ETOSConnect><HEAD/></ETOSConnect>")}
            << QStringList{kStandard} << QStringList{} << 0 << "";
        // " \t\n2abc" must be read as function 2, so this row expects the function 2 answer with
        // the insert.
        QTest::newRow("function read past blanks, up to the first non-digit")
            << QStringList{message(QStringLiteral(" \t\n2abc"))}
            << QStringList{message(QStringLiteral(" \t\n2abc"))
                               .replace(QStringLiteral("</HEAD>"), etos::PartInfoInsert)}
            << QStringList{} << 0 << "";
        // The row expects one failure, no article text and the standard reply for "1e999".
        QTest::newRow("function number out of range: reported, standard reply")
            << QStringList{message(QStringLiteral("1e999"))} << QStringList{kStandard}
            << QStringList{} << 1 << "";

        // The end marker is matched case-sensitively, so this text yields no outcome and stays
        // whole in the buffer.
        const QString lower = QStringLiteral("<etosconnect><FUNCTION>5</FUNCTION></etosconnect>");
        QTest::newRow("lower-case end marker is no end")
            << QStringList{lower} << QStringList{""} << QStringList{} << 0 << lower;
        // The first piece is kept and joined to the second, which completes the message.
        QTest::newRow("buffered text starts the next message")
            << QStringList{"<ETOSConnect><HEAD>", "<FUNCTION>5</FUNCTION></HEAD></ETOSConnect>"}
            << QStringList{"", kStandard} << QStringList{} << 0 << "";
        // chopped(5) cuts inside the 14-character "</ETOSConnect>", so the marker exists only once
        // the two pieces are joined.
        QTest::newRow("end marker split between pieces")
            << QStringList{five.chopped(5), five.right(5)} << QStringList{"", kStandard}
            << QStringList{} << 0 << "";
        // One receive call returns two outcomes, and pieces() appends their replies in order.
        QTest::newRow("two messages in one piece: both answered, in order")
            << QStringList{two + five} << QStringList{twoAnswer + kStandard} << QStringList{} << 0
            << "";
        // The 30 characters of the second message left over from the first piece wait in the
        // buffer until the second piece arrives.
        QTest::newRow("a message and the start of the next: the rest waits")
            << QStringList{five + two.left(30), two.mid(30)} << QStringList{kStandard, twoAnswer}
            << QStringList{} << 0 << "";
        QTest::newRow("a message and the start of the next, nothing more yet")
            << QStringList{five + two.left(30)} << QStringList{kStandard} << QStringList{} << 0
            << two.left(30);
        // "<ETOSConnect><A></ETOSConnect>" is not well formed; it gives neither a reply nor a
        // failure, and the messages around it are answered.
        QTest::newRow("three messages, the middle one bad: the others answered")
            << QStringList{five + "<ETOSConnect><A></ETOSConnect>" + two}
            << QStringList{kStandard + twoAnswer} << QStringList{} << 0 << "";
        // The article text is posted once, and every one of the three messages gets the standard
        // reply.
        QTest::newRow("an article list between two messages posts once, in its place")
            << QStringList{five + message(QStringLiteral("1"), parameter("<TNR>9</TNR>")) + five}
            << QStringList{kStandard + kStandard + kStandard} << QStringList{"-128\t9\t\t\t\t\r\n"}
            << 0 << "";
        // The CRLF after each message must not remain in the buffer, or it would come before the
        // next message.
        QTest::newRow("line breaks after each message leave nothing waiting")
            << QStringList{five + "\r\n", two + "\r\n"} << QStringList{kStandard, twoAnswer}
            << QStringList{} << 0 << "";
        // Every character becomes its own piece; only the last one completes the message.
        QStringList bytes;
        for (const QChar c : two)
            bytes << QString(c);
        // That gives size()-1 empty replies, followed by the whole answer.
        QStringList bytesReplies(bytes.size() - 1, QString());
        bytesReplies << twoAnswer;
        QTest::newRow("a message byte by byte: answered once, whole")
            << bytes << bytesReplies << QStringList{} << 0 << "";
        QTest::newRow("a bad message does not block the next one")
            << QStringList{"<ETOSConnect><A></ETOSConnect>", five} << QStringList{"", kStandard}
            << QStringList{} << 0 << "";
        // A DOCTYPE that declares an entity yields no reply, and the message after it is still
        // answered.
        QTest::newRow("entity declarations get no answer")
            << QStringList{"<!DOCTYPE ETOSConnect [<!ENTITY e \"1\">]><ETOSConnect><FUNCTION>&e;"
                           "</FUNCTION></ETOSConnect>",
                           five}
            << QStringList{"", kStandard} << QStringList{} << 0 << "";
    }
    // Each receive call returns the outcomes that the piece completed. Their replies are joined,
    // so a piece that finishes nothing records "", and articles are taken only from outcomes that
    // set them.
    void pieces() {
        QFETCH(QStringList, pieces);
        QFETCH(QStringList, replies);
        QFETCH(QStringList, articles);
        QFETCH(int, failures);
        QFETCH(QString, bufferAfter);

        EtosMessageHandler handler;
        QStringList gotReplies;
        QStringList gotArticles;
        int gotFailures = 0;
        for (const QString &piece : pieces) {
            QString replied; // the replies due after this piece, one after the other
            for (const EtosMessageHandler::Outcome &outcome : handler.receive(piece)) {
                // An outcome without a reply adds nothing to the joined string.
                replied += outcome.reply.value_or(QString());
                if (outcome.articles)
                    gotArticles << *outcome.articles;
                gotFailures += int(outcome.failures.size());
            }
            gotReplies << replied;
        }
        QCOMPARE(gotReplies, replies);
        QCOMPARE(gotArticles, articles);
        QCOMPARE(gotFailures, failures);
        QCOMPARE(handler.strEtosBuffer(), bufferAfter);
    }

    // Text without an end marker stops at the bound with one report; the text is
    // dropped when the end finally comes, and the bound is armed again.
    void bufferIsBounded() {
        // Feeds text that never contains the end marker and checks that it is capped, reported
        // once, and that reporting is armed again afterwards.
        EtosMessageHandler handler;
        const QString chunk(64 * 1024, QLatin1Char('x'));
        int failures = 0;
        // 48 chunks of 65,536 characters make 3,145,728 characters, far past kBufferLimit, yet the
        // test expects exactly one failure in total.
        for (int i = 0; i < 48; ++i) { // 3 MiB
            for (const auto &outcome : handler.receive(chunk)) {
                QVERIFY(!outcome.reply);
                failures += int(outcome.failures.size());
            }
        }
        QCOMPARE(failures, 1);
        // Once full, the buffer is kept at exactly kBufferLimit rather than emptied.
        QCOMPARE(handler.strEtosBuffer().size(), EtosMessageHandler::kBufferLimit);

        const QString five = message(QStringLiteral("5"));
        const auto flooded = handler.receive(five); // behind a mebibyte of x: does not parse
        QCOMPARE(flooded.size(), 1);
        // The marker completes an outcome that has no reply, and the whole buffer, capped text
        // included, is cleared.
        QVERIFY(flooded[0].complete && !flooded[0].reply);
        QVERIFY(handler.strEtosBuffer().isEmpty());
        // With the buffer empty, the same message now gets the standard reply.
        const auto next = handler.receive(five);
        QCOMPARE(next.size(), 1);
        QCOMPARE(next[0].reply.value_or(QString()), kStandard);

        // Twenty more chunks (1,310,720 characters) overflow the bound again and must report one
        // more time.
        failures = 0;
        for (int i = 0; i < 20; ++i)
            for (const auto &outcome : handler.receive(chunk))
                failures += int(outcome.failures.size());
        QCOMPARE(failures, 1);
    }

    // The start of a message whose connection ended goes with the connection: the
    // next connection's first message is read on its own.
    void resetForgetsTheCutMessage() {
        // Forty characters of a function 2 message are left waiting; after reset() the function 5
        // message must get the standard reply instead of being joined to them.
        EtosMessageHandler handler;
        const QString two = message(QStringLiteral("2"));
        QVERIFY(handler.receive(two.left(40)).isEmpty());
        QCOMPARE(handler.strEtosBuffer(), two.left(40));
        handler.reset();
        QVERIFY(handler.strEtosBuffer().isEmpty());
        const auto outcomes = handler.receive(message(QStringLiteral("5")));
        QCOMPARE(outcomes.size(), 1);
        QCOMPARE(outcomes[0].reply.value_or(QString()), kStandard);
    }
};

QTEST_GUILESS_MAIN(TestEtosMessages)
#include "tst_etosmessages.moc"
