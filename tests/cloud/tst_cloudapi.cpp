// The service's encoding and every direct request, checked against what the
// simulator received; and the link the requests of one thread share.
#include "cloud/CHTTP.h"
#include "cloud/CloudApi.h"
#include "cloud/HttpClient.h"
#include "cloudsim/CloudSim.h"

#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

using namespace tolvane;

using Call = std::function<void(const CloudApi &, const Account &)>;
Q_DECLARE_METATYPE(Call)

namespace {

// Collects the lines of the cloud category, debug lines included, while it
// lives; other messages go on to the handler that was there before.
class CloudLog {
public:
    CloudLog() {
        s_lines.clear();
        QLoggingCategory::setFilterRules(QStringLiteral("tolvane.cloud.debug=true"));
        s_previous = qInstallMessageHandler(collect);
    }
    ~CloudLog() {
        qInstallMessageHandler(s_previous);
        QLoggingCategory::setFilterRules({});
    }
    CloudLog(const CloudLog &) = delete;
    CloudLog &operator=(const CloudLog &) = delete;

    QStringList lines() const { return s_lines; }

private:
    static void collect(QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (qstrcmp(context.category, "tolvane.cloud") == 0)
            s_lines.append(text);
        else if (s_previous)
            s_previous(type, context, text);
    }

    static inline QStringList s_lines;
    static inline QtMessageHandler s_previous = nullptr;
};

// How long the server holds a request in the abandon tests, and every time limit
// of the client there: far beyond what the tests wait, so only abandoning the
// request can end it in time.
constexpr int kHoldMs = 600000;

// One request on a thread of its own, as the program's work runs it. Joined when
// it has ended; one that still hangs when the test fails is left behind.
class RequestOnAThread {
public:
    explicit RequestOnAThread(std::function<void()> request)
        : m_state(std::make_shared<State>()), m_thread([state = m_state, request] {
              try {
                  request();
              } catch (const Error &error) {
                  state->failure = error.description();
              }
              state->ended.store(true);
          }) {}
    ~RequestOnAThread() {
        if (m_state->ended.load())
            m_thread.join();
        else
            m_thread.detach();
    }
    RequestOnAThread(const RequestOnAThread &) = delete;
    RequestOnAThread &operator=(const RequestOnAThread &) = delete;

    bool ended() const { return m_state->ended.load(); }
    // Why it failed; empty when it did not. Read once it has ended.
    QString failure() const { return m_state->failure; }

private:
    struct State {
        std::atomic<bool> ended = false;
        QString failure;
    };
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

// A direct request or a document upload, with the client's configuration.
using Send = std::function<void(const CloudConfig &)>;

Send directRequest() {
    return [](const CloudConfig &config) {
        const Account account{QStringLiteral("k"), QStringLiteral("s"), QStringLiteral("10.0.0.1")};
        CloudApi(config).cardRecord(account, QStringLiteral("{}"));
    };
}

Send upload() {
    return [](const CloudConfig &config) {
        CHTTP http(config);
        http.AddMemFile(QStringLiteral("m"), QStringLiteral("data"));
        http.Send(config.baseUrl + QStringLiteral("/docs/upload.php?cdkey=k&serial=s"));
    };
}

} // namespace

Q_DECLARE_METATYPE(Send)

class TestCloudApi : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void urlEncode_data();
    void urlEncode();

    void requests_data();
    void requests();
    void accountTestReplyAsReceived_data();
    void accountTestReplyAsReceived();
    void failures_data();
    void failures();
    void trustedAuthorities_data();
    void trustedAuthorities();
    void extraAuthoritiesFollowTheirFile();
    void productionAddressByDefault();
    void loggableUrl_data();
    void loggableUrl();
    void debugLinesPerRequest_data();
    void debugLinesPerRequest();
    void abandonedWhileTheServerHoldsIt_data();
    void abandonedWhileTheServerHoldsIt();
    void abandonedClientSendsNothing_data();
    void abandonedClientSendsNothing();

    void linkKeptBetweenRequests_data();
    void linkKeptBetweenRequests();
    void sameBytesOnAKeptLink();
    void sentOnceWhenAKeptLinkBreaks_data();
    void sentOnceWhenAKeptLinkBreaks();
    void requestsFromSeveralThreads();
    void abandonedRequestEndsAndTheThreadGoesOn();

private:
    CloudConfig config() const;

    CloudSim m_sim;
    QTemporaryDir m_dir;
    QString m_otherCa;
};

void TestCloudApi::initTestCase() {
    QVERIFY2(m_sim.start(), qPrintable(m_sim.errorString()));
    // An authority that signed nothing the simulator presents.
    const QString otherDir = m_dir.filePath(QStringLiteral("other"));
    QCOMPARE(QProcess::execute(CloudSim::programPath(), {QStringLiteral("--make-certs"), otherDir}),
             0);
    m_otherCa = otherDir + QStringLiteral("/ca.pem");
}

void TestCloudApi::init() {
    m_sim.clearRequests();
    m_sim.resetReplies();
}

CloudConfig TestCloudApi::config() const {
    CloudConfig config;
    config.baseUrl = m_sim.baseUrl();
    config.caFile = m_sim.caFile();
    config.connectTimeoutMs = 5000;
    config.stallTimeoutMs = 1000;
    return config;
}

void TestCloudApi::urlEncode_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("encoded");

    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("allowed set unchanged")
        << "1234567890ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz:/.=_-$(){}~"
        << "1234567890ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz:/.=_-$(){}~";
    QTest::newRow("space, ampersand") << "a b&c=d/e"
                                      << "a+b%26c=d/e";
    QTest::newRow("plus, percent, quote") << "+%\""
                                          << "%2B%25%22";
    QTest::newRow("one-digit codes") << QString::fromUtf8("\t\n\r\x01") << "%09%0A%0D%01";
    QTest::newRow("nul") << QString(QChar(0)) << "%00";
    QTest::newRow("other punctuation") << "!#*,;?@[]^`|'"
                                       << "%21%23%2A%2C%3B%3F%40%5B%5D%5E%60%7C%27";
    QTest::newRow("latin-1 letters") << QString::fromUtf8("é Ü ÿ") << "%E9+%DC+%FF";
    QTest::newRow("windows-1252 only") << QString::fromUtf8("€‚ƒ„…†‡ˆ‰Š‹ŒŽ‘’“”•–—˜™š›œžŸ")
                                       << "%80%82%83%84%85%86%87%88%89%8A%8B%8C%8E%91%92%93%94"
                                          "%95%96%97%98%99%9A%9B%9C%9E%9F";
    QTest::newRow("outside the code page") << QString::fromUtf8("Ω😀x") << "%3F%3Fx";
    QTest::newRow("no length limit")
        << QString(40000, QChar(0xE9)) << QString("%E9").repeated(40000);
    QTest::newRow("long mixed") << QStringLiteral("a b\r\n").repeated(10000)
                                << QStringLiteral("a+b%0D%0A").repeated(10000);
}

void TestCloudApi::urlEncode() {
    QFETCH(QString, text);
    QFETCH(QString, encoded);
    QCOMPARE(UrlEncode(text), encoded);
}

void TestCloudApi::requests_data() {
    QTest::addColumn<Account>("account");
    QTest::addColumn<Call>("call");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");

    const Account account{QStringLiteral("KEY 1"), QStringLiteral("p w&+=/%"),
                          QStringLiteral("192.168.1.5")};
    const QByteArray credentials = "cdkey=KEY+1&serial=p+w%26%2B=/%25";
    // A JSON record with everything that must not reach the body raw.
    const QString json = QString::fromUtf8("{\"Kenteken\":\"AB-12 é&+\",\"x\":\"a\\nb\"}\r\n");
    const QByteArray jsonBody =
        "data={%22Kenteken%22:%22AB-12+%E9%26%2B%22%2C%22x%22:%22a%5Cnb%22}%0D%0A";

    QTest::newRow("account test") << account << Call([](const CloudApi &api, const Account &a) {
        api.accountTest(a, 2);
    }) << QByteArray("GET") << "/card.php?action=clear&" + credentials + "&ip=192.168.1.5&pin=2"
                                  << QByteArray();
    QTest::newRow("account test, no terminal kind, no address, no key")
        << Account{{}, QStringLiteral("pw"), {}}
        << Call([](const CloudApi &api, const Account &a) { api.accountTest(a, -1); })
        << QByteArray("GET") << QByteArray("/card.php?action=clear&cdkey=&serial=pw&ip=&pin=-1")
        << QByteArray();
    QTest::newRow("card gone") << account << Call([](const CloudApi &api, const Account &a) {
        api.cardGone(a);
    }) << QByteArray("GET") << "/card.php?action=clear&" + credentials + "&ip=192.168.1.5"
                               << QByteArray();
    QTest::newRow("closing") << account
                             << Call([](const CloudApi &api, const Account &a) { api.closing(a); })
                             << QByteArray("GET")
                             << "/card.php?action=clear&" + credentials + "&ip=192.168.1.5"
                             << QByteArray();
    QTest::newRow("card record") << account << Call([json](const CloudApi &api, const Account &a) {
        api.cardRecord(a, json);
    }) << QByteArray("POST") << "/card.php?action=set&" + credentials + "&ip=192.168.1.5"
                                 << jsonBody;
    QTest::newRow("PIN outcome") << account << Call([](const CloudApi &api, const Account &a) {
        api.pinOutcome(a, -2147483647 - 1, QStringLiteral("12,5"));
    }) << QByteArray("GET")
                                 << "/card.php?action=pin&" + credentials +
                                        "&id=-2147483648&amount=12,5&ip=192.168.1.5"
                                 << QByteArray();
    QTest::newRow("article list") << account << Call([](const CloudApi &api, const Account &a) {
        api.articleList(a, QStringLiteral("123;Filter;2\r\n456;Olie 5W30;1"));
    }) << QByteArray("POST") << "/card.php?action=setarticles&" + credentials + "&ip=192.168.1.5"
                                  << QByteArray("data=123%3BFilter%3B2%0D%0A456%3BOlie+5W30%3B1");
}

void TestCloudApi::requests() {
    QFETCH(Account, account);
    QFETCH(Call, call);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, body);

    call(CloudApi(config()), account);

    const auto recorded = m_sim.requests();
    QCOMPARE(recorded.size(), 1);
    const CloudSim::Request &request = recorded.first();
    QCOMPARE(request.method, method);
    QTEST(request.target, "target");
    QCOMPARE(request.body, body);
    QVERIFY(request.bodyComplete);
    if (method == "POST")
        QCOMPARE(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    else
        QVERIFY(!request.hasHeader("Content-Type"));
    // No body waits for a go-ahead from the server.
    QVERIFY(!request.hasHeader("Expect"));
}

void TestCloudApi::accountTestReplyAsReceived_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("text");

    QTest::newRow("OK") << QByteArray("OK") << 200 << "OK";
    QTest::newRow("line break kept") << QByteArray("OK\r\n") << 200 << "OK\r\n";
    QTest::newRow("spaces kept") << QByteArray(" OK ") << 200 << " OK ";
    QTest::newRow("error status, text still the reply")
        << QByteArray("Onbekende sleutel") << 500 << "Onbekende sleutel";
    QTest::newRow("UTF-8 text") << QByteArray("Wachtwoord onjuist \xe2\x82\xac") << 403
                                << QString::fromUtf8("Wachtwoord onjuist €");
    // The account test shows its reply whole, however long: no bound as for uploads.
    QTest::newRow("long reply whole")
        << QByteArray(200 * 1024, 'x') << 200 << QString(200 * 1024, QLatin1Char('x'));
}

void TestCloudApi::accountTestReplyAsReceived() {
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    m_sim.setReply(QStringLiteral("/card.php"), {body, status});
    const Account account{QStringLiteral("k"), QStringLiteral("s"), QStringLiteral("10.0.0.1")};
    QTEST(CloudApi(config()).accountTest(account, 0), "text");
}

void TestCloudApi::failures_data() {
    QTest::addColumn<int>("kind");
    QTest::newRow("untrusted certificate") << 0;
    QTest::newRow("connection refused") << 1;
    QTest::newRow("connection dropped") << 2;
    QTest::newRow("server stalls") << 3;
    QTest::newRow("extra authority file missing") << 4;
}

void TestCloudApi::failures() {
    QFETCH(int, kind);
    CloudConfig cfg = config();
    switch (kind) {
    case 0:
        cfg.caFile.clear();
        break;
    case 1: {
        QTcpServer probe; // a port that nobody listens on once the probe closes
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        cfg.baseUrl = QStringLiteral("https://127.0.0.1:%1").arg(probe.serverPort());
        probe.close();
        break;
    }
    case 2:
        m_sim.setReply(QStringLiteral("/card.php"), {"OK", 200, 0, true});
        break;
    case 3:
        m_sim.setReply(QStringLiteral("/card.php"), {"OK", 200, 20000, false});
        break;
    case 4:
        cfg.caFile = m_dir.filePath(QStringLiteral("absent.pem"));
        break;
    }
    const Account account{QStringLiteral("sleutel"), QStringLiteral("GeheimWachtwoord"),
                          QStringLiteral("10.0.0.1")};
    QString description;
    try {
        CloudApi(cfg).cardRecord(account, QStringLiteral("{}"));
        QFAIL("the request did not fail");
    } catch (const HttpError &error) {
        description = error.description();
    }
    QVERIFY(!description.isEmpty());
    // The address carries the password: it must never reach a message.
    QVERIFY2(!description.contains(QStringLiteral("GeheimWachtwoord")), qPrintable(description));
    QVERIFY2(!description.contains(QStringLiteral("card.php")), qPrintable(description));
}

void TestCloudApi::trustedAuthorities_data() {
    QTest::addColumn<bool>("systemHasSimCa");
    QTest::addColumn<bool>("extraIsSimCa");
    QTest::addColumn<bool>("trusted");

    QTest::newRow("extra authority added to the system's") << false << true << true;
    QTest::newRow("system's authorities still used with an extra file") << true << false << true;
    QTest::newRow("neither knows the server") << false << false << false;
}

void TestCloudApi::trustedAuthorities() {
    QFETCH(bool, systemHasSimCa);
    QFETCH(bool, extraIsSimCa);
    CloudConfig cfg = config();
    cfg.systemCaFile = systemHasSimCa ? m_sim.caFile() : m_otherCa;
    cfg.caFile = extraIsSimCa ? m_sim.caFile() : m_otherCa;
    bool ok = true;
    try {
        CloudApi(cfg).cardGone(Account{});
    } catch (const HttpError &) {
        ok = false;
    }
    QTEST(ok, "trusted");
}

// The extra authority file is joined with the system's authorities into a file
// of temporary files once, not for every request. A resident program runs for
// weeks: the joined file comes back when a cleaner of temporary files took it,
// and a replaced extra file is followed.
void TestCloudApi::extraAuthoritiesFollowTheirFile() {
    QTemporaryDir temp;
    const bool hadTemp = qEnvironmentVariableIsSet("TMPDIR");
    const QByteArray previousTemp = qgetenv("TMPDIR");
    const auto restore = qScopeGuard([&] {
        if (hadTemp)
            qputenv("TMPDIR", previousTemp);
        else
            qunsetenv("TMPDIR");
    });
    qputenv("TMPDIR", QFile::encodeName(temp.path()));
    const QString extra = m_dir.filePath(QStringLiteral("extra-ca.pem"));
    QVERIFY(QFile::copy(m_sim.caFile(), extra));
    CloudConfig cfg = config();
    cfg.caFile = extra;
    // Each on a thread of its own, whose new handle loads the authorities afresh.
    const auto trusted = [&] {
        return std::async(std::launch::async,
                          [&] {
                              try {
                                  CloudApi(cfg).cardGone(Account{});
                                  return true;
                              } catch (const HttpError &) {
                                  return false;
                              }
                          })
            .get();
    };

    QVERIFY(trusted());
    const QStringList joined = QDir(temp.path()).entryList(QDir::Files);
    QCOMPARE(joined.size(), 1);
    QVERIFY(trusted());
    QCOMPARE(QDir(temp.path()).entryList(QDir::Files), joined); // made once

    QVERIFY(QFile::remove(temp.filePath(joined.first())));
    QVERIFY(trusted());

    QThread::msleep(20); // a modification time of its own
    QVERIFY(QFile::remove(extra));
    QVERIFY(QFile::copy(m_otherCa, extra));
    QVERIFY(!trusted());
}

void TestCloudApi::productionAddressByDefault() {
    Advanced advanced;
    QVERIFY(cloudConfig(advanced).baseUrl.startsWith(QStringLiteral("https://")));
    advanced.cloudUrl = QStringLiteral("https://127.0.0.1:8443//");
    advanced.caFile = QStringLiteral("/x/ca.pem");
    const CloudConfig cfg = cloudConfig(advanced);
    QCOMPARE(cfg.baseUrl, QStringLiteral("https://127.0.0.1:8443"));
    QCOMPARE(cfg.caFile, QStringLiteral("/x/ca.pem"));
    QCOMPARE(CloudApi(cfg).url(QStringLiteral("/card.php?a=b")),
             QStringLiteral("https://127.0.0.1:8443/card.php?a=b"));
}

void TestCloudApi::loggableUrl_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("shown");

    const Account account{QStringLiteral("SLEUTEL-1"), QStringLiteral("Geheim&action=x 1"),
                          QStringLiteral("10.0.0.1")};
    const CloudApi api(cloudConfig(Advanced{}));
    const QString production = api.config().baseUrl;

    QTest::newRow("card request: only the action")
        << api.url(pinOutcomeAddress(account, 7, QStringLiteral("12,50")))
        << production + QStringLiteral("/card.php?action=pin");
    // The encoded password holds "action=" itself; only the real key counts.
    QTest::newRow("password that looks like an action")
        << api.url(cardRecordAddress(account))
        << production + QStringLiteral("/card.php?action=set");
    QTest::newRow("no action: no query at all")
        << api.url(documentAddress(account)) << production + QStringLiteral("/docs/upload.php");
    QTest::newRow("action after the credentials, port kept")
        << "http://127.0.0.1:8443/card.php?cdkey=K&serial=Geheim&action=clear&ip=1"
        << "http://127.0.0.1:8443/card.php?action=clear";
    QTest::newRow("keys that only resemble action")
        << "https://host/card.php?actions=Geheim&xaction=Geheim&Action=Geheim"
        << "https://host/card.php";
    QTest::newRow("action without a value") << "https://host/card.php?action&serial=Geheim"
                                            << "https://host/card.php?action=";
    QTest::newRow("user information left out") << "https://user:Geheim@host/card.php?action=set"
                                               << "https://host/card.php?action=set";
    QTest::newRow("fragment left out") << "https://host/card.php?action=set#serial=Geheim"
                                       << "https://host/card.php?action=set";
    QTest::newRow("no query") << "https://host/docs/upload.php"
                              << "https://host/docs/upload.php";
    QTest::newRow("unparsable: nothing of it") << "http://[host/card.php?serial=Geheim&action=set"
                                               << "(invalid address)";
    QTest::newRow("empty: nothing to show") << ""
                                            << "(invalid address)";
}

void TestCloudApi::loggableUrl() {
    QFETCH(QString, url);
    const QString shown = tolvane::loggableUrl(url);
    QTEST(shown, "shown");
    QVERIFY2(!shown.contains(QStringLiteral("Geheim")), qPrintable(shown));
    QVERIFY2(!shown.contains(QStringLiteral("SLEUTEL")), qPrintable(shown));
}

void TestCloudApi::debugLinesPerRequest_data() {
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<QString>("outcome"); // what follows "<request>: " on the last line

    QTest::newRow("reply")
        << true
        << R"(HTTP 200, 2 bytes in \d+ ms, )"
           R"((new connection|new connection, TLS session resumed|connection reused))";
    QTest::newRow("failure") << false
                             << R"(failed after \d+ ms: Geen verbinding met de server: .+)";
}

void TestCloudApi::debugLinesPerRequest() {
    QFETCH(bool, reachable);
    QFETCH(QString, outcome);
    CloudConfig cfg = config();
    if (!reachable) {
        QTcpServer probe; // a port that nobody listens on once the probe closes
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        cfg.baseUrl = QStringLiteral("https://127.0.0.1:%1").arg(probe.serverPort());
        probe.close();
    }
    m_sim.setReply(QStringLiteral("/card.php"), {"OK", 200});
    const Account account{QStringLiteral("SLEUTEL-1"), QStringLiteral("GeheimWachtwoord"),
                          QStringLiteral("10.0.0.1")};

    CloudLog log;
    try {
        CloudApi(cfg).cardRecord(account, QStringLiteral("{}"));
        QVERIFY(reachable);
    } catch (const HttpError &) {
        QVERIFY(!reachable);
    }

    const QStringList lines = log.lines();
    QCOMPARE(lines.size(), 2);
    const QString request =
        QStringLiteral("POST ") + cfg.baseUrl + QStringLiteral("/card.php?action=set");
    QCOMPARE(lines[0], request);
    const QRegularExpression last(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(request + QStringLiteral(": ")) + outcome));
    QVERIFY2(last.match(lines[1]).hasMatch(), qPrintable(lines[1]));
    for (const QString &line : lines) {
        QVERIFY2(!line.contains(QStringLiteral("GeheimWachtwoord")), qPrintable(line));
        QVERIFY2(!line.contains(QStringLiteral("SLEUTEL")), qPrintable(line));
    }
}

// The program is closing while a request runs: told to abandon its work, the
// client ends the request with a failure while the server still holds it, in the
// middle of the reply wait or of the TLS handshake.
void TestCloudApi::abandonedWhileTheServerHoldsIt_data() {
    QTest::addColumn<Send>("send");
    QTest::addColumn<bool>("silentServer"); // accepts the connection and never answers

    QTest::newRow("direct request, the service holds its reply") << directRequest() << false;
    QTest::newRow("upload, the service holds its reply") << upload() << false;
    QTest::newRow("direct request, a server that never answers") << directRequest() << true;
    QTest::newRow("upload, a server that never answers") << upload() << true;
}

void TestCloudApi::abandonedWhileTheServerHoldsIt() {
    QFETCH(Send, send);
    QFETCH(bool, silentServer);
    CloudConfig cfg = config();
    cfg.connectTimeoutMs = cfg.stallTimeoutMs = kHoldMs;
    cfg.uploadResolveTimeoutMs = cfg.uploadConnectTimeoutMs = kHoldMs;
    cfg.uploadSendTimeoutMs = cfg.uploadReceiveTimeoutMs = kHoldMs;
    cfg.abandon = std::make_shared<std::atomic<bool>>(false);
    QTcpServer silent;
    if (silentServer) {
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        cfg.baseUrl = QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort());
    } else {
        m_sim.setReply(QStringLiteral("/card.php"), {"OK", 200, kHoldMs});
        m_sim.setReply(QStringLiteral("/docs/upload.php"), {"OK", 200, kHoldMs});
    }

    RequestOnAThread request([send, cfg] { send(cfg); });
    if (silentServer)
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 15000);
    else
        QVERIFY(m_sim.waitForRequests(1, 15000));
    QTest::qWait(500); // the request waits for the server
    QVERIFY(!request.ended());

    cfg.abandon->store(true);
    QTRY_VERIFY_WITH_TIMEOUT(request.ended(), 15000);
    QVERIFY2(request.failure().contains(QStringLiteral("Afgebroken: het programma stopt")),
             qPrintable(request.failure()));
}

// A client told to abandon its work sends nothing more.
void TestCloudApi::abandonedClientSendsNothing_data() {
    QTest::addColumn<Send>("send");
    QTest::newRow("direct request") << directRequest();
    QTest::newRow("upload") << upload();
}

void TestCloudApi::abandonedClientSendsNothing() {
    QFETCH(Send, send);
    CloudConfig cfg = config();
    cfg.abandon = std::make_shared<std::atomic<bool>>(true);
    QVERIFY_THROWS_EXCEPTION(Error, send(cfg));
    QTest::qWait(500);
    QCOMPARE(m_sim.requests().size(), 0);
}

namespace {

// One request straight through the client, and how it reached the server.
HttpLink getThrough(const CloudConfig &config, const QString &url) {
    HttpRequest request;
    request.url = url;
    request.timeouts.connectMs = config.connectTimeoutMs;
    return HttpClient(config).perform(request).link;
}

// Runs work on a thread of its own, which starts without a handle, and waits for it.
template <typename Work> auto onNewThread(Work work) {
    auto result = std::async(std::launch::async, std::move(work));
    return result.get();
}

// Every request the service should see, one after another: each kind of
// direct request and the multipart upload, with a body from memory and one
// streamed from a file.
void everyKindOfRequest(const CloudConfig &config, const QString &file, int step) {
    const CloudApi api(config);
    const Account account{QStringLiteral("KEY 1"), QStringLiteral("p w&+"),
                          QStringLiteral("10.0.0.7")};
    switch (step) {
    case 0:
        api.accountTest(account, 2);
        break;
    case 1:
        api.cardRecord(account, QStringLiteral("{\"Kenteken\":\"AB-12\"}"));
        break;
    case 2: {
        CHTTP http(config);
        http.AddString(QStringLiteral("name"), QStringLiteral("a.pdf"));
        http.AddFile(QStringLiteral("a.pdf"), file);
        http.Send(api.url(documentAddress(account)));
        break;
    }
    case 3:
        api.pinOutcome(account, 7, QStringLiteral("12,50"));
        break;
    case 4:
        api.articleList(account, QStringLiteral("123;Filter;2"));
        break;
    case 5: {
        CHTTP http(config);
        http.AddMemFile(QStringLiteral("m"), QStringLiteral("in memory"));
        http.Send(api.url(documentAddress(account)));
        break;
    }
    default:
        api.cardGone(account);
        break;
    }
}
constexpr int kRequestKinds = 7;

} // namespace

void TestCloudApi::linkKeptBetweenRequests_data() {
    QTest::addColumn<bool>("extraAuthorities");
    QTest::newRow("system authorities plus an extra file") << true;
    QTest::newRow("the system's authorities alone") << false;
}

// The requests of one thread share what the server keeps open: after the first
// full handshake, a request goes over the open connection, and when the server
// has closed it (the simulator closes one after five requests) the next
// connection resumes the TLS session instead of a full handshake.
void TestCloudApi::linkKeptBetweenRequests() {
    QFETCH(bool, extraAuthorities);
    CloudConfig cfg = config();
    if (!extraAuthorities) {
        cfg.systemCaFile = m_sim.caFile();
        cfg.caFile.clear();
    }
    const QString url = m_sim.baseUrl() + QStringLiteral("/card.php?action=clear");
    const QList<HttpLink> links = onNewThread([&] {
        QList<HttpLink> seen;
        for (int i = 0; i < 12; ++i)
            seen << getThrough(cfg, url);
        return seen;
    });
    QCOMPARE(m_sim.requests().size(), 12);
    QCOMPARE(links.first(), HttpLink::New);
    QCOMPARE(links.count(HttpLink::New), 1);
    QVERIFY2(links.count(HttpLink::Reused) >= 8,
             qPrintable(QString::number(links.count(HttpLink::Reused))));
    QVERIFY(links.contains(HttpLink::Resumed));
}

// A request made on a thread's kept handle, after requests of every other kind,
// arrives exactly as the same request made on a new thread's new handle.
void TestCloudApi::sameBytesOnAKeptLink() {
    const QString file = m_dir.filePath(QStringLiteral("a.pdf"));
    {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        // Without the boundary: a file that holds it goes out with a random one,
        // which differs from one request to the next.
        const QByteArray content = "%PDF\r\n%%EOF\r\n";
        QCOMPARE(out.write(content), content.size());
    }
    const CloudConfig cfg = config();
    // Twice round, so that every kind also follows every other kind once.
    QList<int> order;
    for (int round = 0; round < 2; ++round)
        for (int step = 0; step < kRequestKinds; ++step)
            order << (round == 0 ? step : kRequestKinds - 1 - step);

    for (const int step : order)
        onNewThread([&] { everyKindOfRequest(cfg, file, step); });
    const auto fresh = m_sim.requests();
    m_sim.clearRequests();
    onNewThread([&] {
        for (const int step : order)
            everyKindOfRequest(cfg, file, step);
    });
    const auto kept = m_sim.requests();

    QCOMPARE(kept.size(), order.size());
    QCOMPARE(fresh.size(), order.size());
    for (int i = 0; i < order.size(); ++i) {
        QCOMPARE(kept[i].method, fresh[i].method);
        QCOMPARE(kept[i].target, fresh[i].target);
        QCOMPARE(kept[i].headers, fresh[i].headers);
        QCOMPARE(kept[i].body, fresh[i].body);
        QVERIFY(kept[i].bodyComplete);
    }
}

void TestCloudApi::sentOnceWhenAKeptLinkBreaks_data() {
    QTest::addColumn<int>("step"); // of everyKindOfRequest
    QTest::newRow("GET") << 3;
    QTest::newRow("form POST") << 1;
    QTest::newRow("upload streamed from a file") << 2;
}

// The service takes a request over a connection kept from the request before
// and closes it without a reply. It may have acted on the request, so the
// request is not sent again on a new connection: it fails, once.
void TestCloudApi::sentOnceWhenAKeptLinkBreaks() {
    QFETCH(int, step);
    const QString file = m_dir.filePath(QStringLiteral("once.pdf"));
    {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write("abc"), qint64(3));
    }
    const CloudConfig cfg = config();
    const QString outcome = onNewThread([&] {
        everyKindOfRequest(cfg, file, step); // leaves the connection open
        m_sim.setReply(QStringLiteral("*"), {"OK", 200, 0, true});
        try {
            everyKindOfRequest(cfg, file, step);
        } catch (const HttpError &error) {
            return error.description();
        }
        return QStringLiteral("no failure");
    });
    QVERIFY2(outcome.startsWith(QStringLiteral("HTTP-verzoek mislukt")), qPrintable(outcome));
    const auto requests = m_sim.requests();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests[1].target, requests[0].target);
}

// Three threads at once (as the work thread, the listener's thread and the
// window's thread may be), each on its own kept handle.
void TestCloudApi::requestsFromSeveralThreads() {
    const CloudConfig cfg = config();
    const Account account{QStringLiteral("k"), QStringLiteral("s"), QStringLiteral("10.0.0.1")};
    constexpr int kThreads = 3;
    constexpr int kEach = 15;
    std::vector<std::future<int>> done;
    for (int t = 0; t < kThreads; ++t)
        done.push_back(std::async(std::launch::async, [&, t] {
            int ok = 0;
            for (int i = 0; i < kEach; ++i) {
                const QString articles = QStringLiteral("thread %1 request %2").arg(t).arg(i);
                if (i % 3 == 0) {
                    CHTTP http(cfg);
                    http.AddString(QStringLiteral("name"), articles);
                    ok += http.Send(CloudApi(cfg).url(documentAddress(account))) ==
                          QLatin1String("OK");
                } else {
                    CloudApi(cfg).articleList(account, articles);
                    ++ok;
                }
            }
            return ok;
        }));
    for (auto &result : done)
        QCOMPARE(result.get(), kEach);
    const auto requests = m_sim.requests();
    QCOMPARE(requests.size(), kThreads * kEach);
    QSet<QByteArray> bodies;
    for (const CloudSim::Request &request : requests) {
        QVERIFY(request.bodyComplete);
        bodies.insert(request.body);
    }
    QCOMPARE(bodies.size(), kThreads * kEach);
}

// A request the program abandons ends while the service still holds it, and
// the thread's next request (the closing request goes out after the stop) is
// made normally.
void TestCloudApi::abandonedRequestEndsAndTheThreadGoesOn() {
    m_sim.setReply(QStringLiteral("/card.php"), {"OK", 200, 60000, false});
    CloudConfig abandonable = config();
    abandonable.stallTimeoutMs = 120000;
    abandonable.abandon = std::make_shared<std::atomic<bool>>(false);
    CloudConfig closing = config();
    const Account account{QStringLiteral("k"), QStringLiteral("s"), QStringLiteral("10.0.0.1")};

    std::promise<QString> firstEnded;
    std::promise<void> secondMayGo;
    auto second = std::async(std::launch::async, [&] {
        try {
            CloudApi(abandonable).cardGone(account);
            firstEnded.set_value(QStringLiteral("no failure"));
        } catch (const HttpError &error) {
            firstEnded.set_value(error.description());
        }
        secondMayGo.get_future().wait();
        try {
            CloudApi(closing).closing(account);
        } catch (const Error &error) {
            return error.description();
        }
        return QStringLiteral("sent");
    });
    QVERIFY(m_sim.waitForRequests(1, 10000));
    abandonable.abandon->store(true);
    // Generous, and still far short of the 60 s the service holds the request.
    auto first = firstEnded.get_future();
    QCOMPARE(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    QVERIFY2(first.get().startsWith(QStringLiteral("Afgebroken")), "not abandoned");

    m_sim.resetReplies();
    secondMayGo.set_value();
    QCOMPARE(second.get(), QStringLiteral("sent"));
    QCOMPARE(m_sim.requests().size(), 2);
}

QTEST_GUILESS_MAIN(TestCloudApi)
#include "tst_cloudapi.moc"
