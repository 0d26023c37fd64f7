// The card-service protocol on its own, over lines whose bytes the test writes:
// what the program sends, and how one payment reads what a terminal may answer.

#include "core/Error.h"
#include "pin/OpiMessages.h"
#include "pin/OpiSession.h"

#include <QTimer>
#include <QXmlStreamReader>
#include <QtEndian>
#include <QtTest>

using namespace tolvane;
using namespace tolvane::opi;

namespace {

// Namespace URI that every request element must carry and that the scripted answers declare.
const QByteArray kNs = "http://www.nrf-arts.org/IXRetail/namespace";

// Skips to the first start element, the root, and returns one of its attributes. It gives an empty
// string when the attribute or the element is missing.
QString rootAttribute(const QByteArray &xml, const QString &name) {
    QXmlStreamReader reader(xml);
    while (reader.readNext() != QXmlStreamReader::StartElement && !reader.atEnd()) {
    }
    return reader.attributes().value(name).toString();
}

// A terminal whose bytes the test writes, one script per connection, in order; a
// connection beyond the scripts cannot be made. A connection replays its script
// once the program has written its request, then closes. The session draws its
// request ids at random, so a script may say "%ID%" for the id of the request on
// its own connection and "%ORIGINAL%" for that of the connection before.
class ScriptedPort : public Port {
public:
    // Scripts are used up in order, one per open(). A session that opens more connections than
    // there are scripts gets Error.
    explicit ScriptedPort(QList<QByteArray> scripts) : m_scripts(std::move(scripts)) {}
    // Raw framed bytes of each write, in the order the session wrote them.
    QList<QByteArray> sent; // every message written, on every connection
    bool closeAtEnd = true; // false: the terminal stays on the line after its script

    QString where() const override { return QStringLiteral("de betaalautomaat"); }
    // Throws as an unreachable terminal does once the scripts run out. Each link enforces the same
    // kMaxMessageSize as real lines.
    std::unique_ptr<FramedLink> open(EventWait &, QDeadlineTimer) override {
        if (m_scripts.isEmpty())
            throw Error(QStringLiteral("de betaalautomaat is niet bereikbaar"));
        return std::make_unique<FramedLink>(std::make_unique<Device>(*this, m_scripts.takeFirst()),
                                            where(), kMaxMessageSize);
    }

private:
    // In-memory connection: writes are recorded, and the script is released only after the first
    // write, as a terminal answers only after a request.
    class Device : public QIODevice {
    public:
        Device(ScriptedPort &port, QByteArray script) : m_port(port), m_script(std::move(script)) {
            // Unbuffered, so reads go straight to readData and m_ready.
            open(QIODevice::ReadWrite | QIODevice::Unbuffered);
        }
        // Sequential like a socket, so readers take bytes as they come and never seek.
        bool isSequential() const override { return true; }
        // Adds the released script bytes that readData still holds, so a reader checking what is
        // available sees them.
        qint64 bytesAvailable() const override {
            return m_ready.size() + QIODevice::bytesAvailable();
        }

    protected:
        // Hands out up to maxSize bytes of the released script and drops them; it returns 0 once
        // they are used up.
        qint64 readData(char *data, qint64 maxSize) override {
            const qint64 n = std::min<qint64>(maxSize, m_ready.size());
            memcpy(data, m_ready.constData(), size_t(n));
            m_ready.remove(0, n);
            return n;
        }
        // Every write is logged, but only the first releases the script. Later writes on the
        // connection, device responses for example, are only recorded. The first write is read as
        // one whole frame, so its 4-byte header is skipped.
        qint64 writeData(const char *data, qint64 size) override {
            const QByteArray bytes(data, size);
            m_port.sent << bytes;
            if (m_started)
                return size;
            m_started = true;
            const QByteArray id =
                rootAttribute(bytes.mid(4), QStringLiteral("RequestID")).toLatin1();
            // Shared across connections of this port. It holds the id of the previous connection's
            // first request, which a later script names as %ORIGINAL%.
            const QByteArray original = m_port.m_previousId;
            m_port.m_previousId = id;
            // Each whole message is framed again once its ids are filled in.
            QByteArray script = m_script;
            QByteArray filled;
            // Every whole message is framed again because filling in ids changes its length. For
            // example, a 40-byte body whose %ID% (4 bytes) becomes a 10-character id grows to 46,
            // and its header now says 46.
            while (script.size() >= 4) {
                const quint32 n = qFromBigEndian<quint32>(script.constData());
                // Stops at a length of zero, one beyond kMaxMessageSize, or a message cut short.
                // The rest is appended unchanged, so empty, over-long and truncated scripts reach
                // the session exactly as written.
                if (n == 0 || n > kMaxMessageSize || script.size() < qsizetype(n) + 4)
                    break;
                filled +=
                    frame(script.mid(4, n).replace("%ID%", id).replace("%ORIGINAL%", original));
                script.remove(0, n + 4);
            }
            filled += script;
            // Queued for the next event-loop turn, so the answer arrives while the session waits
            // for it, not inside its own write call.
            QTimer::singleShot(0, this, [this, filled] {
                m_ready = filled;
                emit readyRead();
                // Closing after the script ends the connection. With closeAtEnd false the line
                // stays open for the session's later writes.
                if (m_port.closeAtEnd)
                    emit readChannelFinished();
            });
            return size;
        }

    private:
        ScriptedPort &m_port;
        QByteArray m_script;
        QByteArray m_ready;
        bool m_started = false;
    };

    QList<QByteArray> m_scripts;
    QByteArray m_previousId;
};

// A CardPayment answer with the given result and children. The id defaults to the %ID%
// placeholder, which the port replaces with the request's drawn id.
QByteArray response(const QByteArray &result, const QByteArray &inner = {},
                    const QByteArray &requestId = "%ID%") {
    return "<CardServiceResponse xmlns=\"" + kNs + "\" RequestType=\"CardPayment\" RequestID=\"" +
           requestId + "\" OverallResult=\"" + result + "\">" + inner + "</CardServiceResponse>";
}

// A framed, successful Login answer; every payment starts with a log-in on its own connection, so
// it is each payment's first script.
const QByteArray kLoggedIn = frame("<ServiceResponse xmlns=\"" + kNs +
                                   "\" RequestType=\"Login\" OverallResult=\"Success\"/>");

// A length header alone, for frames whose length is zero or larger than what follows.
QByteArray header(quint32 size) {
    QByteArray bytes(4, '\0');
    qToBigEndian(size, bytes.data());
    return bytes;
}

// The XML of every framed message sent.
QList<QByteArray> bodies(const QList<QByteArray> &framed) {
    QList<QByteArray> list;
    for (const QByteArray &bytes : framed) {
        if (qFromBigEndian<quint32>(bytes.constData()) != quint32(bytes.size() - 4))
            list << "(badly framed)";
        else
            list << bytes.mid(4);
    }
    return list;
}

struct Outcome {
    Currency paid;
    QString failure;
    // Notices the session gives even when the payment succeeds, such as a partial failure that was
    // still charged.
    QStringList notices;
};

// A payment through a scripted terminal.
Outcome payThrough(QList<QByteArray> scripts, Currency amount = Currency::fromDouble(35.5),
                   QList<QByteArray> *sentOut = nullptr, bool closeAtEnd = true) {
    // The port lives only for this payment, so each call starts from its own scripts.
    ScriptedPort port(std::move(scripts));
    port.closeAtEnd = closeAtEnd;
    PinDriverOptions options;
    // Short recovery and busy waits, so that rows ending in recovery finish quickly.
    options.recoveryTimeoutMs = 300;
    options.busyWaitMs = 10;
    PaymentRequest request;
    request.amount = amount;
    Session session(port, Identity{}, options, request);
    Outcome outcome;
    try {
        // pay() returns the charged amount or throws Error; the description is kept for the
        // checks.
        outcome.paid = session.pay();
    } catch (const Error &error) {
        outcome.failure = error.description();
    }
    // Notices are read after a failure as well, since a failed payment may still leave them.
    outcome.notices = session.notices();
    // Callers that pass a list get every write, for checking what went out and in what order.
    if (sentOut)
        *sentOut = port.sent;
    return outcome;
}

} // namespace

class TestExchange : public QObject {
    Q_OBJECT
private slots:
    // Every request: its root, type, amount text and children.
    void requests_data() {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("amount");
        QTest::addColumn<QStringList>("elements");
        Identity identity;
        // The < and > must be escaped on the way out, since the reader has to read back exactly
        // "kassa<1>".
        identity.workstationId = QStringLiteral("kassa<1>");
        const QStringList withAmount{"POSdata", "POSTimeStamp", "TotalAmount"};
        QTest::newRow("payment") << paymentRequest(Currency::fromDouble(35.5), "7", identity)
                                 << "CardServiceRequest"
                                 << "CardPayment"
                                 << "35.50" << withAmount;
        // A negative amount becomes a PaymentRefund whose amount text is positive.
        QTest::newRow("refund: positive amount")
            << paymentRequest(Currency::fromDouble(-12.5), "7", identity) << "CardServiceRequest"
            << "PaymentRefund"
            << "12.50" << withAmount;
        QTest::newRow("largest amount")
            << paymentRequest(Currency::fromDouble(9999999999.99), "7", identity)
            << "CardServiceRequest"
            << "CardPayment"
            << "9999999999.99" << withAmount;
        QTest::newRow("log-in") << loginRequest("7", identity) << "ServiceRequest"
                                << "Login" << QString() << QStringList{"POSdata", "POSTimeStamp"};
        QTest::newRow("repeat the last message")
            << repeatLastMessageRequest("7", identity) << "CardServiceRequest"
            << "RepeatLastMessage" << QString() << QStringList{"POSdata", "POSTimeStamp"};
    }
    // Every start element is visited. The first is the root, whose attributes are checked; the
    // names of the rest are gathered in order.
    void requests() {
        QFETCH(QByteArray, xml);
        QFETCH(QString, root);
        QFETCH(QString, type);
        QFETCH(QString, amount);
        QFETCH(QStringList, elements);
        QXmlStreamReader reader(xml);
        QStringList seen;
        while (!reader.atEnd()) {
            if (reader.readNext() != QXmlStreamReader::StartElement)
                continue;
            // Every element, root and children alike, must be in the namespace.
            QCOMPARE(reader.namespaceUri().toString(), QString::fromLatin1(kNs));
            const auto attributes = reader.attributes();
            if (seen.isEmpty()) {
                QCOMPARE(reader.name().toString(), root);
                QCOMPARE(attributes.value("RequestType").toString(), type);
                // "7" is the id passed to each builder, which must appear unchanged.
                QCOMPARE(attributes.value("RequestID"), QLatin1String("7"));
                QCOMPARE(attributes.value("WorkstationID"), QLatin1String("kassa<1>"));
                QCOMPARE(attributes.value("ApplicationSender"), QLatin1String("Tolvane"));
                // POPID must be present and not empty, whatever its value.
                QVERIFY(!attributes.value("POPID").isEmpty());
                seen << QStringLiteral("(root)");
                continue;
            }
            if (reader.name() == QLatin1String("POSTimeStamp")) {
                // The timestamp must be valid ISO date text.
                QVERIFY(QDateTime::fromString(reader.readElementText(), Qt::ISODate).isValid());
            } else if (reader.name() == QLatin1String("TotalAmount")) {
                QCOMPARE(attributes.value("Currency"), QLatin1String("EUR"));
                QCOMPARE(reader.readElementText(), amount);
            }
            seen << reader.name().toString();
        }
        QVERIFY(!reader.hasError());
        // The children must be exactly these, in this order, with nothing more.
        QCOMPARE(seen, QStringList{"(root)"} + elements);
    }

    // Amounts a terminal cannot take are refused before anything is sent.
    void refusedAmounts_data() {
        QTest::addColumn<double>("amount");
        QTest::addColumn<QString>("failure");
        QTest::newRow("zero") << 0.0 << "0 kan niet";
        // 35.505 is half a cent, which no terminal can charge; -0.001 checks the same rule for
        // refunds.
        QTest::newRow("fractions of a cent") << 35.505 << "fracties van een cent";
        QTest::newRow("negative fractions of a cent") << -0.001 << "fracties van een cent";
        // 10000000000.00 is 1000000000000 cents, thirteen digits, one more than the largest amount
        // taken.
        QTest::newRow("beyond twelve digits in cents") << 10000000000.0 << "groter dan";
        QTest::newRow("negative beyond twelve digits") << -10000000000.0 << "groter dan";
    }
    void refusedAmounts() {
        QFETCH(double, amount);
        QFETCH(QString, failure);
        try {
            // The builder itself must refuse the amount by throwing.
            paymentRequest(Currency::fromDouble(amount), "1", {});
            QFAIL("the amount was taken");
        } catch (const Error &error) {
            QVERIFY2(error.description().contains(failure), qPrintable(error.description()));
        }
        QList<QByteArray> sent;
        // Two log-in scripts are offered, but nothing may be written: the amount is refused before
        // the session sends anything.
        const Outcome outcome =
            payThrough({kLoggedIn, kLoggedIn}, Currency::fromDouble(amount), &sent);
        QVERIFY2(outcome.failure.contains(failure), qPrintable(outcome.failure));
        QVERIFY(sent.isEmpty());
    }

    // Each row: the bytes the terminal sends after the payment request, and the
    // amount the payment returns, or a fragment of the failure; when an answer is
    // lost, the repeat request finds the terminal gone.
    void answers_data() {
        QTest::addColumn<QByteArray>("incoming");
        QTest::addColumn<double>("paid");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("notice");

        const QByteArray tender = "<Tender><TotalAmount Currency=\"EUR\">20.00</TotalAmount>"
                                  "<Authorisation ApprovalCode=\"1\"/></Tender>";
        // The tender's 20.00 is paid although 35.50 was asked.
        QTest::newRow("approved, amount in a tender")
            << frame(response("Success", tender)) << 20.0 << QString() << QString();
        // The top-level 35.50 loses to the tender's 40.00, which includes the tip.
        QTest::newRow("approved with a tip: the tender's amount")
            << frame(response("Success", "<TotalAmount>35.50</TotalAmount><Tender><TotalAmount>"
                                         "40.00</TotalAmount></Tender>"))
            << 40.0 << QString() << QString();
        // With no amount anywhere in the answer, the amount asked, 35.50, counts as paid.
        QTest::newRow("approved, no amount: the amount asked")
            << frame(response("Success", "<Terminal TerminalID=\"T1\"/>")) << 35.5 << QString()
            << QString();
        // The result name is read regardless of case.
        QTest::newRow("result in another case")
            << frame(response("SUCCESS", tender)) << 20.0 << QString() << QString();
        QTest::newRow("declined, amount ignored, the terminal's reason told")
            << frame(response("Failure", tender +
                                             "<PrivateData><ErrorText>Kaart geweigerd</ErrorText>"
                                             "</PrivateData>"))
            << 0.0 << QString()
            << "geweigerd of mislukt aan de betaalautomaat (de betaalautomaat meldt: Kaart "
               "geweigerd). Er is niets afgerekend";
        QTest::newRow("aborted") << frame(response("Aborted")) << 0.0 << QString() << "afgebroken";
        QTest::newRow("unknown result name")
            << frame(response("Maybe")) << 0.0 << QString() << "onbekende uitkomst 'Maybe'";
        // No OverallResult: nothing paid, with only a notice.
        QTest::newRow("no result") << frame("<CardServiceResponse RequestID=\"%ID%\"/>") << 0.0
                                   << QString() << "geen uitkomst";
        QTest::newRow("partial failure with an authorisation: charged, told")
            << frame(response("PartialFailure",
                              "<Tender><TotalAmount>35.50</TotalAmount><Authorization "
                              "ApprovalCode=\"9\"/></Tender><PrivateData><ErrorText>Printer "
                              "error</ErrorText></PrivateData>"))
            << 35.5 << QString() << "gelukt, maar";
        QTest::newRow("partial failure without an authorisation: unknown")
            << frame(response("PartialFailure")) << 0.0 << "onbekend" << QString();
        QTest::newRow("timed out at the terminal: unknown")
            << frame(response("TimedOut")) << 0.0 << "onbekend" << QString();
        QTest::newRow("prefixed names, declared")
            << frame("<o:CardServiceResponse xmlns:o=\"" + kNs +
                     "\" o:RequestID=\"%ID%\" OverallResult=\"Success\"><o:Tender>"
                     "<o:TotalAmount>12.5</o:TotalAmount></o:Tender></o:CardServiceResponse>")
            << 12.5 << QString() << QString();
        // An undeclared prefix and spaces around the amount are still read, giving 7.25.
        QTest::newRow("prefixed names, undeclared")
            << frame("<x:CardServiceResponse OverallResult=\"Success\">"
                     "<x:TotalAmount> 7.25 </x:TotalAmount></x:CardServiceResponse>")
            << 7.25 << QString() << QString();
        // A negative amount in an approved answer is returned as it stands.
        QTest::newRow("negative amount")
            << frame(response("Success", "<TotalAmount>-4.00</TotalAmount>")) << -4.0 << QString()
            << QString();
        QTest::newRow("answer to another request")
            << frame(response("Success", {}, "41")) << 0.0 << "verzoek 41" << QString();
        QTest::newRow("unreadable amount")
            << frame(response("Success", "<TotalAmount>12,50</TotalAmount>")) << 0.0
            << "onleesbaar bedrag" << QString();
        QTest::newRow("not XML") << frame("OK 35.50") << 0.0 << "geen XML" << QString();
        QTest::newRow("unfinished XML") << frame("<CardServiceResponse OverallResult=\"Success\">")
                                        << 0.0 << "geen XML" << QString();
        QTest::newRow("some other message")
            << frame("<CardServiceRequest RequestType=\"CardPayment\"/>") << 0.0
            << "onverwacht CardServiceRequest" << QString();
        // A header of 0 announces an empty message.
        QTest::newRow("empty message") << header(0) << 0.0 << "leeg bericht" << QString();
        // The header announces kMaxMessageSize + 1 bytes and the failure names 65537, so the limit
        // is 65536 bytes. Only 100 bytes follow, which shows the size is refused from the header
        // alone.
        QTest::newRow("over-long message") << header(kMaxMessageSize + 1) + QByteArray(100, 'x')
                                           << 0.0 << "65537 bytes" << QString();
        QTest::newRow("line closes inside a message")
            << frame(response("Success")).left(20) << 0.0 << "verbroken" << QString();
        QTest::newRow("line closes before an answer")
            << QByteArray() << 0.0 << "verbroken" << QString();

        // The bound is inclusive: an answer padded to the limit is still read.
        const QByteArray amount = "<TotalAmount>3.00</TotalAmount><!--";
        // Without a RequestID, whose drawn value would change the size.
        const qsizetype room =
            kMaxMessageSize - response("Success", amount + "-->", QByteArray()).size();
        const QByteArray padded =
            response("Success", amount + QByteArray(room, '.') + "-->", QByteArray());
        // Guards the row: the padded answer must be exactly kMaxMessageSize bytes.
        QCOMPARE(padded.size(), qsizetype(kMaxMessageSize));
        QTest::newRow("answer of exactly the limit")
            << frame(padded) << 3.0 << QString() << QString();
    }
    void answers() {
        QFETCH(QByteArray, incoming);
        QFETCH(double, paid);
        QFETCH(QString, failure);
        QFETCH(QString, notice);
        QList<QByteArray> sent;
        const Outcome outcome =
            payThrough({kLoggedIn, incoming}, Currency::fromDouble(35.5), &sent);
        // The isEmpty comparison is needed because contains() with an empty fragment is always
        // true.
        QVERIFY2(outcome.failure.contains(failure) &&
                     failure.isEmpty() == outcome.failure.isEmpty(),
                 qPrintable(outcome.failure));
        if (!failure.isEmpty())
            QVERIFY2(outcome.failure.contains(QStringLiteral("Controleer op de betaalautomaat")),
                     qPrintable(outcome.failure));
        QCOMPARE(outcome.paid, Currency::fromDouble(paid));
        // The notice must appear in the notices, and they must be empty exactly when no notice is
        // expected.
        QCOMPARE(outcome.notices.join(QLatin1Char('\n')).contains(notice), true);
        QCOMPARE(outcome.notices.isEmpty(), notice.isEmpty());
        const QList<QByteArray> xml = bodies(sent);
        // The log-in and the payment were sent whatever the answer, in that order.
        QVERIFY(xml.size() >= 2);
        QCOMPARE(rootAttribute(xml[0], "RequestType"), QStringLiteral("Login"));
        QCOMPARE(rootAttribute(xml[1], "RequestType"), QStringLiteral("CardPayment"));
        // The session draws a new id per request, so the log-in and the payment differ.
        QVERIFY(rootAttribute(xml[0], "RequestID") != rootAttribute(xml[1], "RequestID"));
    }

    // A lost answer is asked for again: the terminal's repeat of the payment's
    // answer decides; a repeat of anything else leaves the outcome unknown.
    void recovery_data() {
        QTest::addColumn<QByteArray>("repeat");
        QTest::addColumn<double>("paid");
        QTest::addColumn<QString>("failure");
        // A repeat of the payment's answer. %ORIGINAL% becomes the id of the previous connection's
        // request, the payment; %RESULT% is filled in per row.
        const QByteArray repeated =
            "<CardServiceResponse xmlns=\"" + kNs +
            "\" RequestType=\"RepeatLastMessage\" OverallResult=\"Success\">"
            "<OriginalHeader RequestType=\"CardPayment\" "
            "RequestID=\"%ORIGINAL%\" OverallResult=\"%RESULT%\"/>"
            "<Tender><TotalAmount>35.50</TotalAmount><Authorisation/>"
            "</Tender></CardServiceResponse>";
        QTest::newRow("paid") << QByteArray(repeated).replace("%RESULT%", "Success") << 35.5
                              << QString();
        QTest::newRow("declined") << QByteArray(repeated).replace("%RESULT%", "Failure") << 0.0
                                  << QString();
        // The original id is replaced with "1" before the port fills it in, so the repeat names a
        // fixed id rather than the payment's.
        QTest::newRow("the terminal repeats another request")
            << QByteArray(repeated).replace("%RESULT%", "Success").replace("%ORIGINAL%", "1") << 0.0
            << "kent het verzoek niet";
        QTest::newRow("nothing to repeat")
            << "<CardServiceResponse xmlns=\"" + kNs +
                   "\" RequestType=\"RepeatLastMessage\" OverallResult=\"Failure\"/>"
            << 0.0 << "kent het verzoek niet";
        // An empty script: the repeat's connection closes without any answer.
        QTest::newRow("the repeat is lost too") << QByteArray() << 0.0 << "verbroken";
    }
    void recovery() {
        QFETCH(QByteArray, repeat);
        QFETCH(double, paid);
        QFETCH(QString, failure);
        QList<QByteArray> sent;
        // The payment's connection closes without an answer.
        const Outcome outcome =
            payThrough({kLoggedIn, QByteArray(), repeat.isEmpty() ? QByteArray() : frame(repeat)},
                       Currency::fromDouble(35.5), &sent);
        QCOMPARE(outcome.paid, Currency::fromDouble(paid));
        QVERIFY2(outcome.failure.contains(failure) &&
                     failure.isEmpty() == outcome.failure.isEmpty(),
                 qPrintable(outcome.failure));
        const QList<QByteArray> xml = bodies(sent);
        // Exactly three requests: the log-in, the payment and one repeat, with nothing after them.
        QCOMPARE(xml.size(), 3);
        QCOMPARE(rootAttribute(xml[2], "RequestType"), QStringLiteral("RepeatLastMessage"));
        // The repeat gets its own id, not the payment's.
        QVERIFY(rootAttribute(xml[2], "RequestID") != rootAttribute(xml[1], "RequestID"));
    }

    // Device requests on the line are answered at once, each echoing what the
    // terminal needs, and the payment goes on.
    void deviceRequestsAreAnswered() {
        // A prefixed DeviceRequest whose %1 becomes the id's suffix and the SequenceID. It has a
        // display output and a card-reader output.
        const QByteArray device =
            "<p:DeviceRequest xmlns:p=\"" + kNs +
            "\" RequestType=\"Output\" RequestID=\"D%1\" WorkstationID=\"W\" POPID=\"9\" "
            "TerminalID=\"T7\" SequenceID=\"%1\"><p:Output OutDeviceTarget=\"CashierDisplay\">"
            "<p:TextLine>Pin</p:TextLine></p:Output><p:Output OutDeviceTarget=\"ICCrw\"/>"
            "</p:DeviceRequest>";
        QList<QByteArray> sent;
        const Outcome outcome =
            payThrough({kLoggedIn, frame(QByteArray(device).replace("%1", "1")) +
                                       frame(QByteArray(device).replace("%1", "2")) +
                                       frame(response("Success"))},
                       Currency::fromWhole(9), &sent, false);
        QVERIFY2(outcome.failure.isEmpty(), qPrintable(outcome.failure));
        QCOMPARE(outcome.paid, Currency::fromWhole(9));
        const QList<QByteArray> xml = bodies(sent);
        // Four writes: the log-in, the payment and one response to each device request, in the
        // order the requests came.
        QCOMPARE(xml.size(), 4);
        for (int i = 1; i <= 2; ++i) {
            // xml[2] and xml[3] answer the requests with SequenceID 1 and 2.
            const QByteArray &answer = xml[i + 1];
            QXmlStreamReader reader(answer);
            reader.readNextStartElement();
            QCOMPARE(reader.name(), QLatin1String("DeviceResponse"));
            QCOMPARE(reader.namespaceUri(), QString::fromLatin1(kNs));
            const auto root = reader.attributes();
            // Each response echoes the request's id, type, workstation, POPID, terminal and
            // sequence.
            QCOMPARE(root.value("RequestID").toString(), QStringLiteral("D%1").arg(i));
            QCOMPARE(root.value("RequestType"), QLatin1String("Output"));
            QCOMPARE(root.value("WorkstationID"), QLatin1String("W"));
            QCOMPARE(root.value("POPID"), QLatin1String("9"));
            QCOMPARE(root.value("TerminalID"), QLatin1String("T7"));
            QCOMPARE(root.value("SequenceID").toString(), QString::number(i));
            // The display is shown; the card reader is none of the till's.
            QCOMPARE(root.value("OverallResult"), QLatin1String("PartialFailure"));
            QStringList outputs;
            while (reader.readNextStartElement()) {
                QCOMPARE(reader.name(), QLatin1String("Output"));
                outputs << reader.attributes().value("OutDeviceTarget").toString() + "=" +
                               reader.attributes().value("OutResult").toString();
                reader.skipCurrentElement();
            }
            // Each output's result, in the order of the request's outputs.
            QCOMPARE(outputs, QStringList({"CashierDisplay=Success", "ICCrw=DeviceUnavailable"}));
        }
    }

    void parsesDeviceRequests() {
        // An unprefixed request with one output of three text lines and one input.
        const Message message = parse(
            "<DeviceRequest RequestType=\"Input\" RequestID=\"5\" SequenceID=\"3\">"
            "<Output OutDeviceTarget=\"Printer\" ReceiptRecipient=\"Store\"><TextLine>a"
            "</TextLine><TextLine/><TextLine>b</TextLine></Output>"
            "<Input InDeviceTarget=\"CashierKeyboard\" TimeOut=\"30\"><Command>GetConfirmation"
            "</Command></Input></DeviceRequest>");
        QCOMPARE(message.kind, QStringLiteral("DeviceRequest"));
        QCOMPARE(message.device.sequenceId, QStringLiteral("3"));
        QCOMPARE(message.device.outputs.size(), 1);
        QCOMPARE(message.device.outputs[0].target, QStringLiteral("Printer"));
        QCOMPARE(message.device.outputs[0].recipient, QStringLiteral("Store"));
        // An empty TextLine is kept as an empty string, so the line count stays three.
        QCOMPARE(message.device.outputs[0].lines, QStringList({"a", "", "b"}));
        QVERIFY(message.device.input);
        QCOMPARE(message.device.input->command, QStringLiteral("GetConfirmation"));
        // The TimeOut attribute is read as a whole number of seconds.
        QCOMPARE(message.device.input->timeoutS, 30);
        // An Output element left unclosed makes the XML invalid, and parse() throws.
        QVERIFY_THROWS_EXCEPTION(Error, parse("<DeviceRequest><Output></DeviceRequest>"));
    }
};

// Runs the tests with a QCoreApplication, whose event loop delivers the ScriptedPort's queued
// answers.
QTEST_GUILESS_MAIN(TestExchange)
#include "tst_exchange.moc"
