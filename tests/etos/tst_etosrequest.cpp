/*
 * Tests the SelectModel request builder, the lookup of a brand code from the start of a chassis
 * number, and DoEtos over a real TCP connection to an etospeer::CatalogueServer. requestText
 * compares exact bytes, including escaping and encoding. brandCode checks which prefixes yield a
 * code. doEtos checks both what the catalogue receives and what the user is shown through a
 * RecordingReporter.
 */
#include "RecordingReporter.h"
#include "core/Reporter.h"
#include "etos/EtosRequest.h"
#include "etospeer/EtosPeer.h"

#include <QTcpServer>
#include <QtTest>

using namespace tolvane;

namespace {

// These are the exact bytes of a function 05 SelectModel request, declared as WINDOWS-1252 and
// ended by CRLF, with fgst and hsn inserted unescaped.
QByteArray expectedRequest(const QByteArray &fgst, const QByteArray &hsn) {
    return "<?xml version=\"1.0\" encoding=\"WINDOWS-1252\"?><ETOSConnect><HEAD><REQUEST>"
           "<FUNCTION>05</FUNCTION><FTEXT>SelectModel</FTEXT><PARAMETER><FGST>" +
           fgst + "</FGST><HSN>" + hsn + "</HSN></PARAMETER></REQUEST></HEAD></ETOSConnect>\r\n";
}

// A port on which nobody listens.
quint16 closedPort() {
    // Port 0 lets the system choose a free port; probe closes when it goes out of scope, so the
    // returned port has no listener.
    QTcpServer probe;
    probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
    return probe.serverPort();
}

} // namespace

class TestEtosRequest : public QObject {
    Q_OBJECT
private slots:
    void requestText_data() {
        QTest::addColumn<QString>("chassis");
        QTest::addColumn<QByteArray>("bytes");

        // Each row's code follows from the first three chassis letters, and etosBrandCode supplies
        // it in requestText.
        QTest::newRow("Audi") << "WAUZZZ8K9BA000001" << expectedRequest("WAUZZZ8K9BA000001", "AU");
        QTest::newRow("Volkswagen")
            << "WVWZZZ1JZXW000001" << expectedRequest("WVWZZZ1JZXW000001", "VW");
        QTest::newRow("Seat") << "VSSZZZ6JZ9R000001" << expectedRequest("VSSZZZ6JZ9R000001", "SE");
        QTest::newRow("Skoda") << "TMBZZZ1Z0A0000001" << expectedRequest("TMBZZZ1Z0A0000001", "SK");
        // Blanks are neither trimmed nor removed.
        QTest::newRow("kept as given, blanks included")
            << "WVW 1 " << expectedRequest("WVW 1 ", "VW");
        // The characters <, & and > are escaped, while quotes and apostrophes stay as they are.
        QTest::newRow("markup escaped")
            << "WVW<&>\"'" << expectedRequest("WVW&lt;&amp;&gt;\"'", "VW");
        // CR and LF are written as character references, so the only line break in the request is
        // its own closing CRLF.
        QTest::newRow("line breaks stay off the line")
            << "WVW\r\n1" << expectedRequest("WVW&#13;&#10;1", "VW");
        // In Windows-1252, é becomes byte 0xE9 and € becomes 0x80; the CJK character has no code
        // there and becomes '?'.
        QTest::newRow("Windows-1252 bytes")
            << QStringLiteral("WVW\u00e9\u20ac\u4e2d") << expectedRequest("WVW\xe9\x80?", "VW");
    }
    void requestText() {
        QFETCH(QString, chassis);
        QFETCH(QByteArray, bytes);
        QCOMPARE(etosSelectModelRequest(chassis, etosBrandCode(chassis)), bytes);
    }

    void brandCode_data() {
        QTest::addColumn<QString>("chassis");
        QTest::addColumn<QString>("code");
        // The three-letter prefix alone is enough to give the code.
        QTest::newRow("known") << "TMB"
                               << "SK";
        // Matching is case-sensitive: a lower-case prefix yields "".
        QTest::newRow("lower case") << "wvwzzz1jzxw000001"
                                    << "";
        QTest::newRow("short") << "WV"
                               << "";
        QTest::newRow("empty") << ""
                               << "";
        // The prefix must start at the first character.
        QTest::newRow("not at the start") << "XWVW"
                                          << "";
    }
    void brandCode() {
        QFETCH(QString, chassis);
        QFETCH(QString, code);
        QCOMPARE(etosBrandCode(chassis), code);
    }

    // Over a real connection: what the catalogue receives, and what the user sees.
    void doEtos_data() {
        QTest::addColumn<QString>("chassis");
        QTest::addColumn<QByteArray>("answer"); // what the catalogue answers at once
        QTest::addColumn<QByteArrayList>("requests");
        QTest::addColumn<QStringList>("messages");

        QTest::newRow("sent whole")
            << "WVWZZZ1JZXW000001" << QByteArray()
            << QByteArrayList{expectedRequest("WVWZZZ1JZXW000001", "VW")} << QStringList{};
        // The catalogue's answer changes neither the request nor the messages shown.
        QTest::newRow("a catalogue that answers")
            << "WAU1" << QByteArray("<ETOSConnect>ok</ETOSConnect>")
            << QByteArrayList{expectedRequest("WAU1", "AU")} << QStringList{};
        // This is about 2 MiB of chassis text; the catalogue must receive all of it before DoEtos
        // closes the connection.
        const QString longChassis = QStringLiteral("TMB") + QString(2 * 1024 * 1024, 'A');
        QTest::newRow("a long request is written whole before the close")
            << longChassis << QByteArray("ok\r\n")
            << QByteArrayList{expectedRequest(longChassis.toLatin1(), "SK")} << QStringList{};
        // A chassis without a known code gives one warning naming it, and no connection is opened
        // at all.
        QTest::newRow("lower case: refused, nothing sent")
            << "wvwzzz1jzxw000001" << QByteArray() << QByteArrayList{}
            << QStringList{"Geen ETOS-chassisnummer: wvwzzz1jzxw000001"};
        QTest::newRow("empty: refused, nothing sent")
            << "" << QByteArray() << QByteArrayList{} << QStringList{"Geen ETOS-chassisnummer: "};
    }
    void doEtos() {
        QFETCH(QString, chassis);
        QFETCH(QByteArray, answer);
        QFETCH(QByteArrayList, requests);
        QFETCH(QStringList, messages);

        etospeer::CatalogueServer catalogue;
        catalogue.setAnswer(answer);
        QVERIFY(catalogue.listen());
        Advanced advanced;
        // DoEtos finds the catalogue only through this port setting.
        advanced.etosCatalogPort = catalogue.port();
        RecordingReporter reporter;

        DoEtos(chassis, reporter, advanced);

        QCOMPARE(reporter.texts, messages);
        // Every message shown must carry the Warning icon.
        for (const MessageIcon icon : reporter.icons)
            QCOMPARE(icon, MessageIcon::Warning);
        // The connection is closed by the time DoEtos returns; the catalogue's side
        // records it once it has read everything.
        QVERIFY(catalogue.waitForRequests(int(requests.size())));
        QCOMPARE(catalogue.requests(), requests);
        // The test expects one connection per request sent, and none when the chassis is refused.
        QCOMPARE(catalogue.connectionCount(), int(requests.size()));
    }

    // A refused connection must show the user nothing.
    void nobodyListening() {
        Advanced advanced;
        advanced.etosCatalogPort = closedPort();
        RecordingReporter reporter;
        DoEtos(QStringLiteral("WVWZZZ1JZXW000001"), reporter, advanced);
        QCOMPARE(reporter.texts, QStringList{});
    }
};

QTEST_GUILESS_MAIN(TestEtosRequest)
#include "tst_etosrequest.moc"
