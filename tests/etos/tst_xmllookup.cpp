/*
 * Tests LoadXmlRoot, which parses the caller's text (possibly removing a few stray leading
 * characters from it) and returns an XmlMessage whose root is null when the text is refused. It
 * also tests FindNode and GetNodeText, which search below a given element, ignoring case and
 * prefixes. Both throw Error when that element is null, but return an empty result when nothing
 * matches.
 */
#include "core/Error.h"
#include "etos/XmlLookup.h"

#include <QtTest>

using namespace tolvane;

namespace {

const QString kMessage = QStringLiteral("<ETOSConnect><HEAD><REQUEST><FUNCTION>1</FUNCTION>"
                                        "</REQUEST></HEAD></ETOSConnect>");

// For example, nested(2) is "<a><a></a></a>".
QString nested(int depth) {
    return QStringLiteral("<a>").repeated(depth) + QStringLiteral("</a>").repeated(depth);
}

// l0 is "lol" and each of l1 to l9 holds ten references to the level below, so &l9; would expand
// to 10^9 copies of "lol", about 3·10^9 characters.
QString billionLaughs() {
    QString text = QStringLiteral("<?xml version=\"1.0\"?><!DOCTYPE ETOSConnect ["
                                  "<!ENTITY l0 \"lol\">");
    for (int i = 1; i <= 9; ++i)
        text += QStringLiteral("<!ENTITY l%1 \"%2\">")
                    .arg(i)
                    .arg(QStringLiteral("&l%1;").arg(i - 1).repeated(10));
    return text + QStringLiteral("]><ETOSConnect>&l9;</ETOSConnect>");
}

} // namespace

class TestXmlLookup : public QObject {
    Q_OBJECT
private slots:
    void loadXmlRoot_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("textAfter"); // the caller's text after the call
        QTest::addColumn<QString>("root");      // name of the root; empty: none

        const QString declared =
            QStringLiteral("<?xml version=\"1.0\" encoding=\"windows-1252\"?>") + kMessage;
        // A declared message parses and the caller's text is left unchanged.
        QTest::newRow("message") << declared << declared << "ETOSConnect";
        // Up to eight stray characters before the markup are cut from the caller's own string, and
        // the rest then parses.
        QTest::newRow("three stray letters")
            << QStringLiteral("abc") + kMessage << kMessage << "ETOSConnect";
        QTest::newRow("eight stray characters")
            << QStringLiteral("12345678") + kMessage << kMessage << "ETOSConnect";
        // Nine stray characters are too many: the text is left intact and refused.
        QTest::newRow("nine stray characters are kept")
            << QStringLiteral("123456789") + kMessage << QStringLiteral("123456789") + kMessage
            << "";
        // The cut happens even when the remainder then fails to parse.
        QTest::newRow("stray characters before a bad text are removed too") << "ab<x"
                                                                            << "<x"
                                                                            << "";
        QTest::newRow("empty") << ""
                               << ""
                               << "";
        QTest::newRow("no markup") << "hello"
                                   << "hello"
                                   << "";
        // The root name is reported together with its prefix.
        QTest::newRow("prefixed names kept") << "<x:ETOSConnect><x:HEAD/></x:ETOSConnect>"
                                             << "<x:ETOSConnect><x:HEAD/></x:ETOSConnect>"
                                             << "x:ETOSConnect";
        // Two root elements are not well formed, so the text is refused and left unchanged.
        QTest::newRow("two roots") << kMessage + kMessage << kMessage + kMessage << "";
        QTest::newRow("unclosed") << "<ETOSConnect><HEAD>"
                                  << "<ETOSConnect><HEAD>"
                                  << "";
        // Any entity declaration, internal or external, causes the whole text to be refused.
        QTest::newRow("internal entity refused") << "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"
                                                 << "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"
                                                 << "";
        QTest::newRow("external entity refused")
            << "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>"
            << "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>"
            << "";
        QTest::newRow("entity expansion refused") << billionLaughs() << billionLaughs() << "";
        // Exactly kXmlMaxDepth levels are accepted, and one more is refused.
        QTest::newRow("nesting at the limit")
            << nested(kXmlMaxDepth) << nested(kXmlMaxDepth) << "a";
        QTest::newRow("nesting beyond the limit")
            << nested(kXmlMaxDepth + 1) << nested(kXmlMaxDepth + 1) << "";
    }
    void loadXmlRoot() {
        QFETCH(QString, text);
        QFETCH(QString, textAfter);
        QFETCH(QString, root);
        const XmlMessage message = LoadXmlRoot(text);
        QCOMPARE(text, textAfter);
        // Refusal shows as a null message, and the root's nodeName is then "".
        QCOMPARE(message.isNull(), root.isEmpty());
        QCOMPARE(message.root.nodeName(), root);
    }

    // A very deep text is refused at once instead of freezing the DOM builder.
    void deepNestingIsRefusedWhole() {
        // 300,000 levels make 2,100,000 characters, at 7 characters per level.
        QString text = nested(300000);
        QVERIFY(LoadXmlRoot(text).isNull());
    }

    void findNode_data() {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("found"); // the id attribute of the element found; empty: none

        // The name matches without regard to case and after any prefix; the id attribute shows
        // which element was returned.
        QTest::newRow("upper case") << "<r><FUNCTION id='1'/></r>"
                                    << "FUNCTION"
                                    << "1";
        QTest::newRow("lower case") << "<r><function id='1'/></r>"
                                    << "FUNCTION"
                                    << "1";
        QTest::newRow("mixed case") << "<r><Function id='1'/></r>"
                                    << "FUNCTION"
                                    << "1";
        QTest::newRow("prefix") << "<r><x:FUNCTION id='1'/></r>"
                                << "FUNCTION"
                                << "1";
        QTest::newRow("name sought in lower case") << "<r><FUNCTION id='1'/></r>"
                                                   << "function"
                                                   << "1";
        // The search is depth first in document order, so the TNR inside the first PARAMETER wins
        // over every later one.
        QTest::newRow("depth first before a later sibling")
            << "<r><PARAMETER><TNR id='1'/></PARAMETER><PARAMETER><TNR id='2'/></PARAMETER>"
               "<TNR id='3'/></r>"
            << "TNR"
            << "1";
        // Once an element matches, the search does not go on inside it.
        QTest::newRow("first match not searched inside") << "<r><TNR id='1'><TNR id='2'/></TNR></r>"
                                                         << "TNR"
                                                         << "1";
        // The whole local name must match, not just its start.
        QTest::newRow("whole name only") << "<r><TNRINFO id='1'/></r>"
                                         << "TNR"
                                         << "";
        // A name counts as a match at its end only when a colon comes before that part.
        QTest::newRow("ending without colon") << "<r><XTNR id='1'/></r>"
                                              << "TNR"
                                              << "";
        // The start element is never a candidate itself; only its descendants are.
        QTest::newRow("node itself is no candidate") << "<TNR id='1'/>"
                                                     << "TNR"
                                                     << "";
        QTest::newRow("node's namesake below it") << "<TNR id='1'><TNR id='2'/></TNR>"
                                                  << "TNR"
                                                  << "2";
        QTest::newRow("absent") << "<r><A/><B><C/></B></r>"
                                << "TNR"
                                << "";
        // Comments and processing instructions are not elements, so their text never matches.
        QTest::newRow("comments and instructions passed over")
            << "<r><!--TNR--><?TNR x?><TNR id='1'/></r>"
            << "TNR"
            << "1";
    }
    void findNode() {
        QFETCH(QString, xml);
        QFETCH(QString, name);
        QFETCH(QString, found);
        const XmlMessage message = LoadXmlRoot(xml);
        QVERIFY(!message.isNull());
        const QDomElement element = FindNode(message.root, name);
        QCOMPARE(element.isNull(), found.isEmpty());
        QCOMPARE(element.attribute(QStringLiteral("id")), found);
    }

    void getNodeText_data() {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");

        // GetNodeText returns the text of the first element that FindNode's rules would select.
        QTest::newRow("plain") << "<r><TNR>123-45</TNR></r>"
                               << "TNR"
                               << "123-45";
        // The text of all descendants is joined in document order.
        QTest::newRow("descendants in order") << "<r><A>x<B>y</B>z</A></r>"
                                              << "A"
                                              << "xyz";
        // CDATA is taken literally and references are resolved: &amp; gives & and &#233; gives é.
        QTest::newRow("character data and references") << "<r><A><![CDATA[<b>]]>&amp;&#233;</A></r>"
                                                       << "A" << QStringLiteral("<b>&\u00e9");
        // A missing node below a valid element gives "" rather than an exception.
        QTest::newRow("absent") << "<r><A>x</A></r>"
                                << "B"
                                << "";
        QTest::newRow("empty element") << "<r><A/></r>"
                                       << "A"
                                       << "";
    }
    void getNodeText() {
        QFETCH(QString, xml);
        QFETCH(QString, name);
        QFETCH(QString, text);
        const XmlMessage message = LoadXmlRoot(xml);
        QVERIFY(!message.isNull());
        QCOMPARE(GetNodeText(message.root, name), text);
    }

    // An absent node is the caller's failure, not an empty result.
    void absentNodeFails() {
        // A null start element throws Error from both functions instead of returning an empty
        // result.
        QVERIFY_THROWS_EXCEPTION(Error, FindNode(QDomElement(), QStringLiteral("TNR")));
        QVERIFY_THROWS_EXCEPTION(Error, GetNodeText(QDomElement(), QStringLiteral("TNR")));
    }
};

QTEST_GUILESS_MAIN(TestXmlLookup)
#include "tst_xmllookup.moc"
