// The card-service exchange on its own, over a line whose bytes the test writes:
// what the program sends, and how it reads what a terminal may answer.

#include "core/Error.h"
#include "pin/OpiExchange.h"

#include <QXmlStreamReader>
#include <QtEndian>
#include <QtTest>

using namespace tolvane;

namespace {

// Replays the terminal's bytes and records what the program sent. Running out of
// bytes is a line that closes.
class ScriptedLine : public opi::Channel {
public:
    explicit ScriptedLine(QByteArray incoming) : m_incoming(std::move(incoming)) {}
    QList<QByteArray> sent;
    qsizetype largestRead = 0;

    void send(const QByteArray &bytes) override { sent << bytes; }
    QByteArray receive(qsizetype size) override {
        largestRead = std::max(largestRead, size);
        if (m_incoming.size() < size)
            throw Error(QStringLiteral("closed"));
        const QByteArray bytes = m_incoming.left(size);
        m_incoming.remove(0, size);
        return bytes;
    }

private:
    QByteArray m_incoming;
};

const QByteArray kNs = "http://www.nrf-arts.org/IXRetail/namespace";

QByteArray response(const QByteArray &result, const QByteArray &inner = {},
                    const QByteArray &requestId = "42") {
    return "<CardServiceResponse xmlns=\"" + kNs + "\" RequestType=\"CardPayment\" RequestID=\"" +
           requestId + "\" OverallResult=\"" + result + "\">" + inner + "</CardServiceResponse>";
}

QByteArray header(quint32 size) {
    QByteArray bytes(4, '\0');
    qToBigEndian(size, bytes.data());
    return bytes;
}

// The XML of a framed message, and its root element's attribute.
QByteArray body(const QByteArray &framed) {
    return framed.mid(4);
}
QString rootAttribute(const QByteArray &xml, const QString &name) {
    QXmlStreamReader reader(xml);
    while (reader.readNext() != QXmlStreamReader::StartElement && !reader.atEnd()) {
    }
    return reader.attributes().value(name).toString();
}

} // namespace

class TestExchange : public QObject {
    Q_OBJECT
private slots:
    void request() {
        opi::Identity identity;
        identity.workstationId = QStringLiteral("kassa<1>");
        const QByteArray xml =
            opi::cardPaymentRequest(Currency::fromDouble(35.5), QStringLiteral("7"), identity);
        QXmlStreamReader reader(xml);
        QStringList seen;
        while (!reader.atEnd()) {
            if (reader.readNext() != QXmlStreamReader::StartElement)
                continue;
            QCOMPARE(reader.namespaceUri().toString(), QString::fromLatin1(kNs));
            const auto attributes = reader.attributes();
            if (reader.name() == QLatin1String("CardServiceRequest")) {
                QCOMPARE(attributes.value("RequestType"), QLatin1String("CardPayment"));
                QCOMPARE(attributes.value("RequestID"), QLatin1String("7"));
                QCOMPARE(attributes.value("WorkstationID"), QLatin1String("kassa<1>"));
                QCOMPARE(attributes.value("ApplicationSender"), QLatin1String("Tolvane"));
                QVERIFY(!attributes.value("POPID").isEmpty());
            } else if (reader.name() == QLatin1String("POSTimeStamp")) {
                QVERIFY(QDateTime::fromString(reader.readElementText(), Qt::ISODate).isValid());
            } else if (reader.name() == QLatin1String("TotalAmount")) {
                QCOMPARE(attributes.value("Currency"), QLatin1String("EUR"));
                QCOMPARE(reader.readElementText(), QStringLiteral("35.50"));
            }
            seen << reader.name().toString();
        }
        QVERIFY(!reader.hasError());
        QCOMPARE(seen,
                 QStringList({"CardServiceRequest", "POSdata", "POSTimeStamp", "TotalAmount"}));
    }

    void requestRefusesFractionsOfACent() {
        QVERIFY_THROWS_EXCEPTION(
            Error, opi::cardPaymentRequest(Currency::fromDouble(35.505), QStringLiteral("1"), {}));
    }

    // Each row: the bytes the terminal sends after the request, and either the
    // amount StartTransaction returns or a fragment of the failure.
    void answers_data() {
        QTest::addColumn<QByteArray>("incoming");
        QTest::addColumn<double>("paid");
        QTest::addColumn<QString>("failure");

        const QByteArray tender = "<Tender><TotalAmount Currency=\"EUR\">20.00</TotalAmount>"
                                  "<Authorisation ApprovalCode=\"1\"/></Tender>";
        QTest::newRow("approved, amount in a tender")
            << opi::frame(response("Success", tender)) << 20.0 << QString();
        QTest::newRow("approved, no amount: the amount asked")
            << opi::frame(response("Success", "<Terminal TerminalID=\"T1\"/>")) << 35.5
            << QString();
        QTest::newRow("declined, amount ignored")
            << opi::frame(response("Failure", tender)) << 0.0 << QString();
        QTest::newRow("aborted") << opi::frame(response("Aborted")) << 0.0 << QString();
        QTest::newRow("no result")
            << opi::frame("<CardServiceResponse RequestID=\"42\"/>") << 0.0 << QString();
        QTest::newRow("prefixed names, declared")
            << opi::frame("<o:CardServiceResponse xmlns:o=\"" + kNs +
                          "\" o:RequestID=\"42\" OverallResult=\"Success\"><o:Tender>"
                          "<o:TotalAmount>12.5</o:TotalAmount></o:Tender></o:CardServiceResponse>")
            << 12.5 << QString();
        QTest::newRow("prefixed names, undeclared")
            << opi::frame("<x:CardServiceResponse OverallResult=\"Success\">"
                          "<x:TotalAmount> 7.25 </x:TotalAmount></x:CardServiceResponse>")
            << 7.25 << QString();
        QTest::newRow("negative amount")
            << opi::frame(response("Success", "<TotalAmount>-4.00</TotalAmount>")) << -4.0
            << QString();
        QTest::newRow("answer to another request")
            << opi::frame(response("Success", {}, "41")) << 0.0 << QStringLiteral("request 41");
        QTest::newRow("unreadable amount")
            << opi::frame(response("Success", "<TotalAmount>12,50</TotalAmount>")) << 0.0
            << QStringLiteral("unreadable amount");
        QTest::newRow("not XML") << opi::frame("OK 35.50") << 0.0 << QStringLiteral("not XML");
        QTest::newRow("unfinished XML")
            << opi::frame("<CardServiceResponse OverallResult=\"Success\">") << 0.0
            << QStringLiteral("not XML");
        QTest::newRow("some other message")
            << opi::frame("<CardServiceRequest RequestType=\"CardPayment\"/>") << 0.0
            << QStringLiteral("unexpected CardServiceRequest");
        QTest::newRow("empty message") << header(0) << 0.0 << QStringLiteral("empty message");
        QTest::newRow("over-long message")
            << header(opi::kMaxMessageSize + 1) + QByteArray(100, 'x') << 0.0
            << QStringLiteral("65537 bytes");
        QTest::newRow("line closes inside a message")
            << opi::frame(response("Success")).left(20) << 0.0 << QStringLiteral("closed");
        QTest::newRow("line closes before an answer")
            << QByteArray() << 0.0 << QStringLiteral("closed");

        // The bound is inclusive: an answer padded to the limit is still read.
        const QByteArray amount = "<TotalAmount>3.00</TotalAmount><!--";
        const qsizetype room = opi::kMaxMessageSize - response("Success", amount + "-->").size();
        const QByteArray padded = response("Success", amount + QByteArray(room, '.') + "-->");
        QCOMPARE(padded.size(), qsizetype(opi::kMaxMessageSize));
        QTest::newRow("answer of exactly the limit") << opi::frame(padded) << 3.0 << QString();
    }
    void answers() {
        QFETCH(QByteArray, incoming);
        QFETCH(double, paid);
        QFETCH(QString, failure);
        ScriptedLine line(incoming);
        try {
            const Currency result =
                opi::runCardPayment(line, Currency::fromDouble(35.5), QStringLiteral("42"), {});
            QVERIFY2(failure.isEmpty(), "the answer was taken");
            QCOMPARE(result, Currency::fromDouble(paid));
        } catch (const Error &error) {
            QVERIFY2(!failure.isEmpty(), qPrintable(error.description()));
            QVERIFY2(error.description().contains(failure), qPrintable(error.description()));
        }
        QCOMPARE(line.sent.size(), 1);
        QVERIFY(line.largestRead <= qsizetype(opi::kMaxMessageSize));
    }

    // Device requests on the way are answered, each with its own id, and the
    // payment goes on.
    void deviceRequestsAreAnswered() {
        const QByteArray device = "<p:DeviceRequest xmlns:p=\"" + kNs +
                                  "\" RequestType=\"Output\" RequestID=\"D%1\" "
                                  "WorkstationID=\"W\" POPID=\"9\"><p:Output "
                                  "OutDeviceTarget=\"CashierDisplay\"/></p:DeviceRequest>";
        ScriptedLine line(opi::frame(QByteArray(device).replace("%1", "1")) +
                          opi::frame(QByteArray(device).replace("%1", "2")) +
                          opi::frame(response("Success")));
        QCOMPARE(opi::runCardPayment(line, Currency::fromWhole(9), QStringLiteral("42"), {}),
                 Currency::fromWhole(9));
        QCOMPARE(line.sent.size(), 3);
        for (int i = 1; i <= 2; ++i) {
            const QByteArray answer = body(line.sent[i]);
            QCOMPARE(qFromBigEndian<quint32>(line.sent[i].constData()), quint32(answer.size()));
            QXmlStreamReader reader(answer);
            reader.readNextStartElement();
            QCOMPARE(reader.name(), QLatin1String("DeviceResponse"));
            QCOMPARE(reader.namespaceUri(), QString::fromLatin1(kNs));
            QCOMPARE(rootAttribute(answer, "OverallResult"), QStringLiteral("Success"));
            QCOMPARE(rootAttribute(answer, "RequestID"), QStringLiteral("D%1").arg(i));
            QCOMPARE(rootAttribute(answer, "RequestType"), QStringLiteral("Output"));
            QCOMPARE(rootAttribute(answer, "WorkstationID"), QStringLiteral("W"));
        }
    }
};

QTEST_GUILESS_MAIN(TestExchange)
#include "tst_exchange.moc"
