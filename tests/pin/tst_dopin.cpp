// DoPin: the terminal chosen in the settings, the outcome rules, and the report
// as the cloud simulator received it.

#include "RecordingReporter.h"
#include "cloud/CloudApi.h"
#include "cloudsim/CloudSim.h"
#include "core/Error.h"
#include "pin/DoPin.h"
#include "pinsim/PinSim.h"

#include <QTcpServer>
#include <QtTest>

using namespace tolvane;

// Tests DoPin end to end: each case builds Settings, hands DoPin a PinServices bundle (a settings
// getter, a RecordingReporter, a CloudApi aimed at a local CloudSim and a terminal factory), then
// compares the single GET the simulator received, the calls the terminal got and the boxes shown.
// The outcome cases use FakeTerminal, steered and logged through a shared Script. The
// throughTheTerminal cases use the real pinTerminalFactory against a PinSim over TCP or a
// pseudo-terminal, with Cashier standing in for the display. initTestCase must start the simulator
// before any case, because every case goes through m_api. The three metatype declarations let
// these enums and Behaviour travel as data-driven columns.
Q_DECLARE_METATYPE(tolvane::PinTerminalKind)
Q_DECLARE_METATYPE(tolvane::ConnectionMode)
Q_DECLARE_METATYPE(pinsim::Behaviour)

namespace {

// What the fake terminal was asked, and where it fails: "create" (it cannot be
// made), "pay" (the payment fails) or "throw" (the payment throws).
struct Script {
    // Compared only against "create", "pay" and "throw", so an empty text, or any other text,
    // means the fake succeeds.
    QString fails;
    // Handed back by pay on success; the rows expect a zero result to be reported as -1 and a
    // negative one unchanged.
    Currency returns;
    // Returned with every outcome, failed or not; noticesAfterTheReport expects each one to reach
    // the reporter as a box of its own.
    QStringList notices;
    // Log of factory and terminal calls in call order, compared whole against the row's expected
    // list.
    QStringList calls;
};

// Gives the factory's log its kind word; any value other than Serial and Network shows as its
// number, though the rows expect the factory not to be called for None, Unchosen or an unknown
// value.
QString kindName(PinTerminalKind kind) {
    return kind == PinTerminalKind::Serial    ? QStringLiteral("serial")
           : kind == PinTerminalKind::Network ? QStringLiteral("network")
                                              : QStringLiteral("kind %1").arg(int(kind));
}

// Terminal that talks to no device: it logs the request into the Script and answers according to
// Script.fails, holding the Script by reference so the test can read the log after DoPin returns.
class FakeTerminal : public PinTerminal {
public:
    explicit FakeTerminal(Script &script) : m_script(script) {}
    PaymentOutcome pay(const PaymentRequest &request) override {
        m_script.calls << QStringLiteral("pay %1 for %2 on COM%3 or %4:%5")
                              .arg(request.amount.toText(QLocale::c()))
                              .arg(request.transactionId)
                              .arg(request.terminal.comPort)
                              .arg(request.terminal.server,
                                   numberText(request.terminal.port, QLocale::c()));
        // A thrown Error lets the rows check that DoPin catches it and still ends in -1 with one
        // box.
        if (m_script.fails == QLatin1String("throw"))
            throw Error(QStringLiteral("refused"));
        // Failure outcome: no amount, a reason and the notices.
        if (m_script.fails == QLatin1String("pay"))
            return {{}, QStringLiteral("refused"), m_script.notices};
        return {m_script.returns, {}, m_script.notices};
    }

private:
    // Reference, not copy: the Script must outlive the terminal, which each test ensures by
    // keeping it on its own stack until DoPin has returned.
    Script &m_script;
};

// Builds the factory DoPin calls with the configured kind; the lambda captures the Script by
// reference, so it must not outlive the caller's Script.
PinTerminalFactory fakeFactory(Script &script) {
    return [&script](PinTerminalKind kind) -> std::unique_ptr<PinTerminal> {
        // Logged before the possible throw, so the cannot-be-created row still sees "create
        // serial", and nothing after it.
        script.calls << QStringLiteral("create ") + kindName(kind);
        if (script.fails == QLatin1String("create"))
            throw Error(QStringLiteral("cannot create"));
        return std::make_unique<FakeTerminal>(script);
    };
}

// Cloud mode with an account key and password holding a space, an ampersand, a non-ASCII
// character, "=" and "?", so every report exercises the query encoding.
Settings baseSettings() {
    Settings settings;
    settings.connection = ConnectionMode::Cloud;
    settings.accountKey = QStringLiteral("AB 12&x");
    settings.password = QString::fromUtf8("geh\u20ACim=?");
    settings.workstationAddress = QStringLiteral("192.168.1.20");
    return settings;
}

// The report for the account of baseSettings: key and password encoded, the
// address as it is.
QByteArray reportTarget(qint32 id, const char *amount) {
    // Fixed query order: cdkey, serial, id, amount, ip. Spaces become "+", "&" and "?" are
    // percent-encoded while "=" stays, and the non-ASCII password character comes out as the
    // single byte %80. The amount goes in as given, so callers pass it already formatted, for
    // example "12,5" in the Dutch row.
    return "/card.php?action=pin&cdkey=AB+12%26x&serial=geh%80im=%3F&id=" + QByteArray::number(id) +
           "&amount=" + amount + "&ip=192.168.1.20";
}

// Every error box must end with this text; outcome and reportFails check each reported text
// against it.
const QString kLabelEnd = QStringLiteral("Form frmMain_Form DoPin - 0");

// A port nobody listens on at the moment, for the terminal's device requests.
quint16 freePort() {
    QTcpServer server;
    // Port 0 lets the system pick a free port; the server closes when it leaves scope at return,
    // so the port is only free at that moment, not held for the caller.
    server.listen(QHostAddress::Any);
    return server.serverPort();
}

// The cashier as the test plays the part: keeps what the payment showed (the
// questions as "vraag: ...") and answers the terminal's questions as told.
class Cashier : public CashierDisplay {
public:
    // Yes and No answer after 10 ms; Never leaves the question to run out after the timeout the
    // driver passed and then answers with no value.
    enum class Answers { Yes, No, Never };
    Answers answers = Answers::Yes;
    // Each entry is prefixed "klant: ", "kassa: " or "vraag: ", with the lines joined by " | ";
    // throughTheTerminal searches the whole list, joined, for a fragment.
    QStringList shown;
    // Counts close calls; throughTheTerminal expects exactly one per payment.
    int closed = 0;

    void showText(Screen screen, const QStringList &lines) override {
        // Any screen other than Customer is labelled as the till.
        shown << (screen == Screen::Customer ? QStringLiteral("klant: ")
                                             : QStringLiteral("kassa: ")) +
                     lines.join(QStringLiteral(" | "));
    }
    void askYesNo(const QStringList &question, int timeoutMs,
                  std::function<void(std::optional<bool>)> answer) override {
        shown << QStringLiteral("vraag: ") + question.join(QStringLiteral(" | "));
        // Kept until finish runs; a second question asked before the first is answered replaces
        // this callback.
        m_answer = std::move(answer);
        if (answers == Answers::Never) {
            // m_timer is the timer's context object, so a pending answer is dropped if the Cashier
            // is destroyed before it fires.
            QTimer::singleShot(timeoutMs, &m_timer, [this] { finish(std::nullopt); });
            return;
        }
        const bool yes = answers == Answers::Yes;
        // The answer comes from the event loop, never from inside askYesNo, so the driver gets it
        // asynchronously as it would from a display.
        QTimer::singleShot(10, &m_timer, [this, yes] { finish(yes); });
    }
    void close() override {
        ++closed;
        // Closing also answers any pending question with no value, the same way a timeout does.
        finish(std::nullopt);
    }

private:
    // Moves the callback out and clears it before calling, so each question is answered at most
    // once, even when the callback closes the display and finish runs again with nothing left to
    // call.
    void finish(std::optional<bool> given) {
        auto answer = std::move(m_answer);
        m_answer = {};
        if (answer)
            answer(given);
    }
    std::function<void(std::optional<bool>)> m_answer;
    // Only serves as the context for the timers; destroying it with the Cashier cancels the ones
    // still pending.
    QObject m_timer;
};

// The system locale the program read at start-up, unless a case says otherwise.
const QLocale kUsLocale(QLocale::English, QLocale::UnitedStates);

} // namespace

// Shares one CloudSim and one CloudApi across all cases; requests are cleared before each payment
// so a case sees only its own report.
class TestDoPin : public QObject {
    Q_OBJECT

    CloudSim m_cloud;
    // Created in initTestCase from the running simulator's URL and CA file, which are known only
    // after it starts.
    std::unique_ptr<CloudApi> m_api;

    // Runs DoPin under the given system locale and returns the one report the
    // service received.
    QByteArray runPayment(qint32 id, Currency amount, const Settings &settings,
                          const PinTerminalFactory &factory, RecordingReporter &reporter,
                          Currency *outcome = nullptr, const QLocale &locale = kUsLocale) {
        // Cleared before DoPin so that waitForRequests(1) counts this payment's report and nothing
        // older.
        m_cloud.clearRequests();
        // The settings lambda captures by value, so DoPin reads this copy however the caller's
        // settings change later.
        PinServices services{[settings] { return settings; }, reporter, *m_api, factory};
        // The rows mostly leave this at the US locale, where 35.5 is written with a point, while
        // init has set a Dutch default with a decimal comma.
        services.locale = locale;
        const Currency result = DoPin(id, amount, services);
        if (outcome)
            *outcome = result;
        // Waits up to 30 seconds for the report; the marker strings make the comparison fail with
        // a readable value instead of stopping the case.
        if (!m_cloud.waitForRequests(1, 30000))
            return "(no report)";
        const auto requests = m_cloud.requests();
        // A second request, another method or a body all become a mismatch, so a report sent twice
        // or as a POST is caught.
        if (requests.size() != 1 || requests[0].method != "GET" || !requests[0].body.isEmpty())
            return "(not one plain GET)";
        return requests[0].target;
    }

private slots:
    void initTestCase() {
        // Every case depends on the simulator, so a failed start stops the run here with its error
        // text.
        QVERIFY2(m_cloud.start(), qPrintable(m_cloud.errorString()));
        CloudConfig config;
        config.baseUrl = m_cloud.baseUrl();
        config.caFile = m_cloud.caFile();
        m_api = std::make_unique<CloudApi>(config);
    }
    // The outcome is written in the locale the program hands over, never in the
    // process default: the default here has a decimal comma, the usual case a point.
    void init() { QLocale::setDefault(QLocale(QLocale::Dutch, QLocale::Netherlands)); }
    // A reply set by one case, such as reportFails' dropped reply, would otherwise carry over to
    // the next case.
    void cleanup() { m_cloud.resetReplies(); }

    // Rows cross terminal kind, connection mode, port text, id, the fake's result and failure, and
    // locale; calls is the fake's expected log and errors the number of boxes expected.
    void outcome_data() {
        QTest::addColumn<PinTerminalKind>("kind");
        QTest::addColumn<ConnectionMode>("connection");
        QTest::addColumn<QString>("terminalPort");
        QTest::addColumn<qint32>("id");
        QTest::addColumn<double>("returns");
        QTest::addColumn<QString>("fails");
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("errors");

        using Kind = PinTerminalKind;
        const auto cloud = ConnectionMode::Cloud;
        const auto remote = ConnectionMode::RemoteDesktop;
        const QString none;
        const QLocale us = kUsLocale;
        const QLocale dutch(QLocale::Dutch, QLocale::Netherlands);
        const QStringList serial{"create serial", "pay 35.5 for 1047 on COM3 or 10.0.0.9:0"};
        const QStringList client{"create network", "pay 35.5 for 1047 on COM3 or 10.0.0.9:8000"};
        const auto forId = [](QStringList calls, qint32 id) {
            calls[1].replace(QStringLiteral(" 1047 "), QStringLiteral(" %1 ").arg(id));
            return calls;
        };

        // -2 is the no-terminal outcome: the factory is never called and no box appears, and
        // remote-desktop mode does not stop the report either, as the next row checks.
        QTest::newRow("geen: no terminal, -2")
            << Kind::None << cloud << "8000" << 1047 << 35.5 << none << us << QStringList()
            << reportTarget(1047, "-2") << 0;
        QTest::newRow("geen in remote-desktop mode is reported too")
            << Kind::None << remote << "8000" << 1047 << 35.5 << none << us << QStringList()
            << reportTarget(1047, "-2") << 0;
        QTest::newRow("COM-port terminal pays")
            << Kind::Serial << cloud << none << 1047 << 35.5 << none << us << serial
            << reportTarget(1047, "35.5") << 0;
        // The fake answers 20.0 against a 35.5 request, so the report shows the terminal's amount,
        // written "20" with no decimals.
        QTest::newRow("terminal server pays another amount")
            << Kind::Network << remote << "8000" << 1047 << 20.0 << none << us << client
            << reportTarget(1047, "20") << 0;
        // A zero result from the terminal is reported as -1, not 0.
        QTest::newRow("nothing paid: -1") << Kind::Network << cloud << "8000" << 1047 << 0.0 << none
                                          << us << client << reportTarget(1047, "-1") << 0;
        // The request is still 35.5; only the fake's answer is -7.25, and the report passes it on
        // unchanged, with the negative id's sign in both the log and the query.
        QTest::newRow("negative result unchanged, negative id with its sign")
            << Kind::Network << cloud << "8000" << -5 << -7.25 << none << us << forId(client, -5)
            << reportTarget(-5, "-7.25") << 0;
        // With the Dutch locale handed over the report reads "12,5", while the fake's log, written
        // in the C locale, still says 35.5.
        QTest::newRow("regional decimal separator")
            << Kind::Network << cloud << "8000" << 123456 << 12.5 << none << dutch
            << forId(client, 123456) << reportTarget(123456, "12,5") << 0;
        QStringList noPort = client;
        noPort[1].replace(QStringLiteral(":8000"), QStringLiteral(":0"));
        // Non-numeric port text becomes port 0 without a box, and the terminal is still asked to
        // pay.
        QTest::newRow("port text without a number sets 0")
            << Kind::Network << cloud << "abc" << 1047 << 0.0 << none << us << noPort
            << reportTarget(1047, "-1") << 0;
        const QStringList hugePort = noPort;
        // Port text too large for any number gives one box, but the payment goes on with port 0;
        // outcome() also checks that the box does not start with "Overflow".
        QTest::newRow("port text beyond any number: reported, the payment goes on")
            << Kind::Network << cloud << "1e999" << 1047 << 0.0 << none << us << hugePort
            << reportTarget(1047, "-1") << 1;
        // The factory throws, so the log holds only the create line, and the outcome is -1 with
        // one box.
        QTest::newRow("terminal cannot be created: -1, not the amount")
            << Kind::Serial << cloud << none << 1047 << 35.5 << "create" << us
            << QStringList{"create serial"} << reportTarget(1047, "-1") << 1;
        QTest::newRow("the payment fails: -1, not the amount")
            << Kind::Network << cloud << "8000" << 1047 << 35.5 << "pay" << us << client
            << reportTarget(1047, "-1") << 1;
        QTest::newRow("the payment throws: reported, -1, not the amount")
            << Kind::Network << cloud << "8000" << 1047 << 35.5 << "throw" << us << client
            << reportTarget(1047, "-1") << 1;
        // Value 3 lies outside the named kinds; like Unchosen below it gives -1, one box and no
        // factory call, unlike None, which gives -2 without a box.
        QTest::newRow("unknown kind: -1, no terminal")
            << static_cast<Kind>(3) << cloud << "8000" << 1047 << 35.5 << none << us
            << QStringList() << reportTarget(1047, "-1") << 1;
        QTest::newRow("no kind stored: -1, no terminal")
            << Kind::Unchosen << cloud << "8000" << 1047 << 35.5 << none << us << QStringList()
            << reportTarget(1047, "-1") << 1;
    }
    void outcome() {
        QFETCH(PinTerminalKind, kind);
        QFETCH(ConnectionMode, connection);
        QFETCH(QString, terminalPort);
        QFETCH(qint32, id);
        QFETCH(double, returns);
        QFETCH(QString, fails);
        QFETCH(QLocale, locale);
        QFETCH(QStringList, calls);
        QFETCH(QByteArray, target);
        QFETCH(int, errors);

        Settings settings = baseSettings();
        settings.connection = connection;
        settings.pinTerminal = kind;
        settings.comPort = 3;
        settings.terminalServer = QStringLiteral("10.0.0.9");
        settings.terminalPort = terminalPort;
        Script script;
        script.fails = fails;
        script.returns = Currency::fromDouble(returns);
        RecordingReporter reporter;

        // DoPin always requests 35.5 here; the row's returns is what the fake answers, so the
        // reported amount comes from the terminal, not from the request.
        QCOMPARE(runPayment(id, Currency::fromDouble(35.5), settings, fakeFactory(script), reporter,
                            nullptr, locale),
                 target);
        QCOMPARE(script.calls, calls);
        QCOMPARE(reporter.texts.size(), errors);
        // Applies to every box in the row, including the port-overflow and failure boxes.
        for (const QString &text : reporter.texts) {
            QVERIFY2(text.endsWith(kLabelEnd), qPrintable(text));
            QVERIFY2(!text.startsWith(QStringLiteral("Overflow")), qPrintable(text));
        }
    }

    // A report the service never answers is reported, and the payment ends.
    void reportFails() {
        // A dropped reply for "*": the report still arrives as a request, so runPayment sees its
        // target, but it gets no answer back.
        CloudSim::Reply drop;
        drop.drop = true;
        m_cloud.setReply(QStringLiteral("*"), drop);
        Settings settings = baseSettings();
        settings.pinTerminal = PinTerminalKind::None;
        RecordingReporter reporter;
        Script script;
        Currency outcome;
        QCOMPARE(runPayment(7, Currency::fromWhole(1), settings, fakeFactory(script), reporter,
                            &outcome),
                 reportTarget(7, "-2"));
        // The outcome stays the no-terminal value even though the report failed.
        QCOMPARE(outcome, kPinNoTerminal);
        QCOMPARE(reporter.texts.size(), 1);
        QVERIFY2(reporter.texts[0].endsWith(kLabelEnd), qPrintable(reporter.texts[0]));
        // The failed report's box must not carry the password, which is part of the query it tried
        // to send.
        QVERIFY2(!reporter.texts[0].contains(QStringLiteral("geh")), "no password in the box");
    }

    // What the terminal had to say beyond the outcome reaches the cashier after
    // the service has the outcome.
    void noticesAfterTheReport() {
        // Notes how many requests the simulator had received at the moment each box is presented,
        // which shows the report came before the notices.
        class OrderReporter : public RecordingReporter {
        public:
            CloudSim *cloud = nullptr;
            QList<qsizetype> requestsSeen;

        protected:
            void present(const QString &text, MessageIcon icon) override {
                requestsSeen << cloud->requests().size();
                RecordingReporter::present(text, icon);
            }
        };
        Script script;
        script.returns = Currency::fromWhole(3);
        script.notices = QStringList{"Eerste", "Tweede"};
        OrderReporter reporter;
        reporter.cloud = &m_cloud;
        Settings settings = baseSettings();
        settings.pinTerminal = PinTerminalKind::Network;
        settings.terminalPort = QStringLiteral("8000");
        QCOMPARE(runPayment(7, Currency::fromWhole(3), settings, fakeFactory(script), reporter),
                 reportTarget(7, "3"));
        QCOMPARE(reporter.texts, QStringList({"Eerste", "Tweede"}));
        // 1 for both boxes: the report was in before the first notice, and no second request
        // followed.
        QCOMPARE(reporter.requestsSeen, QList<qsizetype>({1, 1}));
        // Notices from the terminal are presented as warnings, not errors.
        QCOMPARE(reporter.icons, QList<MessageIcon>({MessageIcon::Warning, MessageIcon::Warning}));
    }

    // A command that could not be read: the service hears -1, no terminal is asked.
    void refusedCommand() {
        RecordingReporter reporter;
        m_cloud.clearRequests();
        Settings settings = baseSettings();
        settings.pinTerminal = PinTerminalKind::Network;
        Script script;
        PinServices services{[settings] { return settings; }, reporter, *m_api,
                             fakeFactory(script)};
        services.locale = kUsLocale;
        // refusePin reports -1 for the id without calling the factory and without showing a box.
        refusePin(1057, services);
        QVERIFY(m_cloud.waitForRequests(1, 30000));
        QCOMPARE(m_cloud.requests()[0].target, reportTarget(1057, "-1"));
        QVERIFY(script.calls.isEmpty());
        QVERIFY(reporter.texts.isEmpty());
    }

    // The terminal simulator's ways of behaving, through the real drivers and the
    // cloud simulator: what the service is told, what the cashier reads (in order:
    // failures, then what the terminal had to say), what the terminal was asked,
    // what it showed and which receipts were kept.
    void throughTheTerminal_data() {
        // channel1 says whether the simulated terminal connects back to the driver's device port;
        // cashierAnswers is a Cashier::Answers cast to int; requests is the terminal's request
        // types joined by spaces; receipts names the copies kept; channelState is compared with
        // the terminal's record of channel 1 on its last payment.
        QTest::addColumn<PinTerminalKind>("kind");
        QTest::addColumn<pinsim::Behaviour>("terminal");
        QTest::addColumn<bool>("channel1");
        QTest::addColumn<int>("cashierAnswers");
        QTest::addColumn<bool>("receiptsWritable");
        QTest::addColumn<double>("amount");
        QTest::addColumn<QByteArray>("reported");
        QTest::addColumn<QStringList>("messages"); // a fragment of each box, in order
        QTest::addColumn<QString>("requests");     // what the terminal was asked, in order
        QTest::addColumn<QStringList>("receipts"); // the copies kept
        QTest::addColumn<QString>("shown");        // a text the cashier saw
        QTest::addColumn<QString>("channelState"); // the terminal's view of channel 1

        using pinsim::Answer;
        using pinsim::Behaviour;
        const auto net = PinTerminalKind::Network;
        const auto com = PinTerminalKind::Serial;
        // Stored as ints because the column type is int; throughTheTerminal casts them back.
        const int yes = int(Cashier::Answers::Yes);
        const int no = int(Cashier::Answers::No);
        const int never = int(Cashier::Answers::Never);
        const QStringList none;
        const QStringList both{"winkel", "klant"};
        const QString pay = QStringLiteral("Login CardPayment");
        // Starts from a default Behaviour and applies one change, so each row lists only how its
        // terminal differs.
        const auto with = [](auto change) {
            Behaviour behaviour;
            change(behaviour);
            return behaviour;
        };

        // Default terminal: approved, both copies ("winkel" and "klant") written, and the cashier
        // shown the amount as 35.50 EUR.
        QTest::newRow("approved: texts shown, receipts kept")
            << net << Behaviour() << true << yes << true << 35.5 << QByteArray("35.5") << none
            << pay << both << "Bedrag 35.50 EUR"
            << "ok";
        // The terminal charged 40.00 against a 35.5 request; the report carries what was charged,
        // written "40".
        QTest::newRow("approved with a tip: the amount charged")
            << net << with([](Behaviour &b) { b.paidAmount = "40.00"; }) << true << yes << true
            << 35.5 << QByteArray("40") << none << pay << both << "Kaart insteken"
            << "ok";
        // The negative request goes out as a refund of the positive amount and is reported as
        // -12.5; throughTheTerminal checks every sent total against the absolute value.
        QTest::newRow("refund: sent positive, reported negative")
            << net << Behaviour() << true << yes << true << -12.5 << QByteArray("-12.5") << none
            << "Login PaymentRefund" << both << "terugbetaling van € 12,50"
            << "ok";
        QTest::newRow("declined: the terminal's reason told")
            << net << pinsim::answering(Answer::Decline) << true << yes << true << 35.5
            << QByteArray("-1") << QStringList{"niet gelukt: geweigerd"} << pay << none
            << "Wacht op klant"
            << "ok";
        QTest::newRow("a terminal that wants a log-in")
            << net << with([](Behaviour &b) { b.requireLogin = true; }) << true << yes << true
            << 35.5 << QByteArray("35.5") << none << pay << both << QString() << "ok";
        // loggedOutPayments 1: the first payment is answered as logged out, so the driver logs in
        // and sends it again, giving two Login and two CardPayment requests.
        QTest::newRow("logged out: log in again, send once more")
            << net << with([](Behaviour &b) {
                   b.requireLogin = true;
                   b.loggedOutPayments = 1;
               })
            << true << yes << true << 35.5 << QByteArray("35.5") << none
            << "Login CardPayment Login CardPayment" << both << "afgemeld"
            << "ok";
        // The same retry happens when the logged-out result uses this other spelling.
        QTest::newRow("LoggedOut, spelled otherwise")
            << net << with([](Behaviour &b) {
                   b.loggedOutPayments = 1;
                   b.loggedOutSpelling = "LoggedOut";
               })
            << false << yes << true << 35.5 << QByteArray("35.5") << none
            << "Login CardPayment Login CardPayment" << none << QString() << QString();
        // Two logged-out answers in a row: after the second the driver gives up, reports -1 and
        // shows a box mentioning "afgemeld".
        QTest::newRow("logged out twice: nothing charged")
            << net << with([](Behaviour &b) { b.loggedOutPayments = 2; }) << false << yes << true
            << 35.5 << QByteArray("-1") << QStringList{"afgemeld"}
            << "Login CardPayment Login CardPayment" << none << QString() << QString();
        // busyCount 2, with busyWaitMs at 50 in throughTheTerminal: two busy answers, then
        // approval, so CardPayment is sent three times in all.
        QTest::newRow("busy twice, then approved")
            << net << with([](Behaviour &b) { b.busyCount = 2; }) << true << yes << true << 35.5
            << QByteArray("35.5") << none << "Login CardPayment CardPayment CardPayment" << both
            << "bezet"
            << "ok";
        // Nine unavailable answers outlast the driver's attempts: CardPayment is sent four times,
        // then -1 is reported.
        QTest::newRow("unavailable throughout: given up after a few attempts")
            << net << with([](Behaviour &b) {
                   b.busyCount = 9;
                   b.busyResult = "DeviceUnavailable";
               })
            << false << yes << true << 35.5 << QByteArray("-1") << QStringList{"niet beschikbaar"}
            << "Login CardPayment CardPayment CardPayment CardPayment" << none << QString()
            << QString();
        // Charged, so the amount is reported, but the cashier gets a box about what failed and no
        // copies are kept.
        QTest::newRow("partial failure: charged, the cashier told what failed")
            << net << pinsim::answering(Answer::PartialFailure) << false << yes << true << 35.5
            << QByteArray("35.5") << QStringList{"gelukt, maar"} << pay << none << QString()
            << QString();
        QTest::newRow("unknown result")
            << net << with([](Behaviour &b) {
                   b.answer = Answer::Result;
                   b.resultName = "Weird";
               })
            << false << yes << true << 35.5 << QByteArray("-1")
            << QStringList{"onbekende uitkomst 'Weird'"} << pay << none << QString() << QString();
        // Result names are matched without regard to case, so "success" counts as approved.
        QTest::newRow("result in lower case") << net << with([](Behaviour &b) {
            b.answer = Answer::Result;
            b.resultName = "success";
        }) << false << yes << true << 35.5 << QByteArray("35.5")
                                              << none << pay << none << QString() << QString();
        // confirm makes the terminal ask the signature question; the cashier's Yes lets the
        // payment through.
        QTest::newRow("confirmed by the cashier")
            << net << with([](Behaviour &b) { b.confirm = true; }) << true << yes << true << 35.5
            << QByteArray("35.5") << none << pay << both << "vraag: Handtekening akkoord?"
            << "ok";
        // The cashier's No ends the payment as aborted: -1, a box and no copies.
        QTest::newRow("refused by the cashier")
            << net << with([](Behaviour &b) { b.confirm = true; }) << true << no << true << 35.5
            << QByteArray("-1") << QStringList{"afgebroken"} << pay << none
            << "vraag: Handtekening akkoord?"
            << "ok";
        // Never, together with confirmTimeoutMs 500, lets the question run out, which ends the
        // same way as a refusal.
        QTest::newRow("question not answered in time")
            << net << with([](Behaviour &b) { b.confirm = true; }) << true << never << true << 35.5
            << QByteArray("-1") << QStringList{"afgebroken"} << pay << none
            << "vraag: Handtekening akkoord?"
            << "ok";
        // Without channel 1 the payment still succeeds; the cashier sees a text containing "loopt"
        // and no copies are kept.
        QTest::newRow("a terminal that never connects to channel 1")
            << net << Behaviour() << false << yes << true << 35.5 << QByteArray("35.5") << none
            << pay << none << "loopt" << QString();
        QTest::newRow("channel 1 from another address: refused")
            << net << with([](Behaviour &b) { b.deviceSource = "127.0.0.2"; }) << true << yes
            << true << 35.5 << QByteArray("35.5") << none << pay << none << QString()
            << "no answer";
        QTest::newRow("a malformed device request: refused, the payment goes on")
            << net
            << with([](Behaviour &b) { b.badDeviceRequest = pinsim::BadDeviceRequest::NotXml; })
            << true << yes << true << 35.5 << QByteArray("35.5")
            << QStringList{"niet gelezen kon worden"} << pay << both << QString() << "ok";
        // The box quotes a size of 16777216 bytes; the payment is charged and both copies are
        // kept.
        QTest::newRow("an oversized device request")
            << net
            << with([](Behaviour &b) { b.badDeviceRequest = pinsim::BadDeviceRequest::OverLong; })
            << true << yes << true << 35.5 << QByteArray("35.5") << QStringList{"16777216 bytes"}
            << pay << both << QString() << "ok";
        QTest::newRow("a device request cut off") << net << with([](Behaviour &b) {
            b.badDeviceRequest = pinsim::BadDeviceRequest::HalfThenHangUp;
        }) << true << yes << true << 35.5 << QByteArray("35.5")
                                                  << none << pay << both << QString() << "ok";
        // The receipt folder is blocked in throughTheTerminal; the payment still counts, and two
        // boxes come in order: the receipt failure, then the partial-failure text.
        QTest::newRow("receipts cannot be kept: charged, the cashier told")
            << net << Behaviour() << true << yes << false << 35.5 << QByteArray("35.5")
            << QStringList{"De bon kon niet worden bewaard", "gelukt, maar"} << pay << none
            << QString() << "ok";
        // The approval is lost, so the driver sends RepeatLastMessage and takes the repeated
        // approval.
        QTest::newRow("answer lost, the repeat says paid")
            << net << pinsim::answering(Answer::ApproveThenDrop) << true << yes << true << 35.5
            << QByteArray("35.5") << none << "Login CardPayment RepeatLastMessage" << both
            << "opgevraagd"
            << "ok";
        QTest::newRow("answer lost, the terminal knows nothing of it")
            << net << pinsim::answering(Answer::Drop) << false << yes << true << 35.5
            << QByteArray("-1") << QStringList{"onbekend"} << "Login CardPayment RepeatLastMessage"
            << none << QString() << QString();
        QTest::newRow("garbage answer")
            << net << pinsim::answering(Answer::Garbage) << false << yes << true << 35.5
            << QByteArray("-1") << QStringList{"geen XML"} << "Login CardPayment RepeatLastMessage"
            << none << QString() << QString();
        QTest::newRow("hangs up at the log-in")
            << net << with([](Behaviour &b) { b.dropLogin = true; }) << false << yes << true << 35.5
            << QByteArray("-1") << QStringList{"Aanmelden"} << "Login" << none << QString()
            << QString();
        // Zero, more than two decimals and 1e10 are refused before any request: the requests text
        // is empty and the simulator records no payment.
        QTest::newRow("zero: refused before the terminal is asked")
            << net << Behaviour() << true << yes << true << 0.0 << QByteArray("-1")
            << QStringList{"0 kan niet"} << QString() << none << QString() << QString();
        QTest::newRow("more than two decimals: refused")
            << net << Behaviour() << true << yes << true << 35.505 << QByteArray("-1")
            << QStringList{"fracties van een cent"} << QString() << none << QString() << QString();
        QTest::newRow("beyond what a terminal takes: refused")
            << net << Behaviour() << true << yes << true << 1e10 << QByteArray("-1")
            << QStringList{"groter dan"} << QString() << none << QString() << QString();
        // deviceRequestFirst: on the serial line the terminal sends its text before the result.
        QTest::newRow("COM port: approved, a text on the line")
            << com << with([](Behaviour &b) { b.deviceRequestFirst = true; }) << false << yes
            << true << 35.5 << QByteArray("35.5") << none << pay << none << "Kaart insteken"
            << QString();
        QTest::newRow("COM port: declined")
            << com << pinsim::answering(Answer::Decline) << false << yes << true << 35.5
            << QByteArray("-1") << QStringList{"geweigerd"} << pay << none << QString()
            << QString();
        QTest::newRow("COM port: answer lost on the line, repeated")
            << com << pinsim::answering(Answer::ApproveThenDrop) << false << yes << true << 35.5
            << QByteArray("35.5") << none << "Login CardPayment RepeatLastMessage" << none
            << QString() << QString();
        // On a line a stall and a hang-up both leave the driver without an answer, ending in -1
        // and "onbekend".
        QTest::newRow("COM port: the line falls silent")
            << com << pinsim::answering(Answer::Stall) << false << yes << true << 35.5
            << QByteArray("-1") << QStringList{"onbekend"} << pay << none << QString() << QString();
        QTest::newRow("COM port: hangs up")
            << com << pinsim::answering(Answer::Drop) << false << yes << true << 35.5
            << QByteArray("-1") << QStringList{"onbekend"} << pay << none << QString() << QString();
    }
    void throughTheTerminal() {
        QFETCH(PinTerminalKind, kind);
        QFETCH(pinsim::Behaviour, terminal);
        QFETCH(bool, channel1);
        QFETCH(int, cashierAnswers);
        QFETCH(bool, receiptsWritable);
        QFETCH(double, amount);
        QFETCH(QByteArray, reported);
        QFETCH(QStringList, messages);
        QFETCH(QString, requests);
        QFETCH(QStringList, receipts);
        QFETCH(QString, shown);
        QFETCH(QString, channelState);

        Advanced advanced;
        // The driver listens on this port for channel 1; the simulator learns it only when the row
        // wants channel 1, so otherwise it never connects back.
        advanced.pinDevicePort = freePort();
        if (channel1)
            terminal.devicePort = advanced.pinDevicePort;
        // The simulator runs the row's behaviour; listenTcp or openPty then supplies the address
        // the settings point at.
        pinsim::PinSim sim(terminal);
        Settings settings = baseSettings();
        settings.pinTerminal = kind;
        if (kind == PinTerminalKind::Network) {
            settings.terminalServer = QStringLiteral("127.0.0.1");
            // The port from listenTcp goes in as text, the form the terminalPort setting takes.
            settings.terminalPort = QString::number(sim.listenTcp());
        } else {
            settings.comPort = 1;
            // A pseudo-terminal stands in for the serial line, set through the advanced settings.
            advanced.pinSerialDevice = sim.openPty();
        }
        // Limits that a slow machine never reaches while the terminal or the cashier
        // answers; short only where a row waits for one to run out.
        // A terminal on a line has no connection to drop: it falls silent instead.
        const bool stalls = terminal.answer == pinsim::Answer::Stall ||
                            (kind == PinTerminalKind::Serial &&
                             (terminal.answer == pinsim::Answer::Drop ||
                              terminal.answer == pinsim::Answer::ApproveThenDrop));
        const bool unanswered = cashierAnswers == int(Cashier::Answers::Never);
        PinDriverOptions options;
        options.connectTimeoutMs = 60000;
        options.answerTimeoutMs = 60000;
        // Only the rows that stall get the 3-second payment and recovery limits, long enough for
        // the driver to give up and report -1 without slowing the run.
        options.paymentTimeoutMs = stalls ? 3000 : 60000;
        options.recoveryTimeoutMs = stalls ? 3000 : 60000;
        options.confirmTimeoutMs = unanswered ? 500 : 60000;
        // Kept short so the busy rows' waits between attempts cost little time.
        options.busyWaitMs = 50;
        // Removed with its contents, receipts folder included, when the case ends.
        QTemporaryDir receiptDir;
        const QString receiptFolder = receiptDir.filePath(QStringLiteral("receipts"));
        if (!receiptsWritable) {
            // A file where the folder should be: no receipt can go there, for root
            // neither.
            QFile blocker(receiptFolder);
            // The case fails here if the blocker cannot be made, since the row would then test
            // nothing.
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        Cashier cashier;
        cashier.answers = static_cast<Cashier::Answers>(cashierAnswers);
        RecordingReporter reporter;

        m_cloud.clearRequests();
        PinServices services{[settings] { return settings; }, reporter, *m_api,
                             pinTerminalFactory(advanced, options)};
        services.locale = kUsLocale;
        services.display = &cashier;
        services.receiptFolder = receiptFolder;
        // The returned outcome is not read; the reported amount stands for it.
        DoPin(1047, Currency::fromDouble(amount), services);

        QVERIFY(m_cloud.waitForRequests(1, 30000));
        // Exactly one report, even in rows where the driver logged in again or retried.
        QCOMPARE(m_cloud.requests().size(), 1);
        QCOMPARE(m_cloud.requests()[0].target, reportTarget(1047, reported.constData()));
        QCOMPARE(reporter.texts.size(), messages.size());
        for (qsizetype i = 0; i < messages.size(); ++i)
            QVERIFY2(reporter.texts[i].contains(messages[i]), qPrintable(reporter.texts[i]));

        QStringList asked;
        for (const pinsim::Payment &request : sim.requests())
            asked << request.requestType;
        QCOMPARE(asked.join(QLatin1Char(' ')), requests);
        const QList<pinsim::Payment> payments = sim.payments();
        QSet<QString> ids;
        for (const pinsim::Payment &payment : payments) {
            // Every attempt carries the absolute amount written by toPlainText2, so the refund
            // row's -12.5 is sent as a positive total.
            QCOMPARE(payment.totalAmount, Currency::fromDouble(std::abs(amount)).toPlainText2());
            ids.insert(payment.requestId);
        }
        // Fewer distinct ids than payments would mean a retry reused a request id.
        QCOMPARE(ids.size(), payments.size()); // every attempt under a request id of its own
        // Checked on the last attempt only; rows where no payment reached the terminal skip it.
        if (!payments.isEmpty())
            QCOMPARE(payments.last().deviceChannel, channelState);

        QStringList kept;
        for (const QString &name :
             QDir(receiptFolder).entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name)) {
            // Names are eight digits, a dash, six digits, the transaction id 1047 and a word
            // naming the copy, for example one ending "-1047-klant.txt"; the row's receipts list
            // holds those words.
            static const QRegularExpression form(
                QStringLiteral("^\\d{8}-\\d{6}-1047-(\\w+)\\.txt$"));
            const QRegularExpressionMatch match = form.match(name);
            QVERIFY2(match.hasMatch(), qPrintable(name));
            kept << match.captured(1);
            QFile file(QDir(receiptFolder).filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            // Every kept copy must carry the simulator's authorisation line.
            QVERIFY(file.readAll().contains("Autorisatie 123456"));
        }
        // Both sides are sorted, so the order the files were written in does not matter.
        std::sort(kept.begin(), kept.end());
        QStringList expected = receipts;
        std::sort(expected.begin(), expected.end());
        QCOMPARE(kept, expected);

        // An empty fragment skips the check; on failure everything the cashier saw is printed.
        if (!shown.isEmpty())
            QVERIFY2(cashier.shown.join(QLatin1Char('\n')).contains(shown),
                     qPrintable(cashier.shown.join(QLatin1Char('\n'))));
        QCOMPARE(cashier.closed, 1); // the window goes when the payment ends
    }
};

// Runs under a core application without a GUI; its event loop drives the cashier's timers and the
// network traffic.
QTEST_GUILESS_MAIN(TestDoPin)
#include "tst_dopin.moc"
