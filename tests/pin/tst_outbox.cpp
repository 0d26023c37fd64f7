// The outbox of payment reports: a report the service did not get waits on disk
// and reaches the cloud simulator later, exactly once, whatever breaks meanwhile.

#include "RecordingReporter.h"
#include "cloud/CloudApi.h"
#include "cloudsim/CloudSim.h"
#include "core/Error.h"
#include "pin/DoPin.h"
#include "pin/Outbox.h"

#include <QTcpServer>
#include <QtTest>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace tolvane;

namespace {

// A terminal that pays a fixed amount.
class PayingTerminal : public PinTerminal {
public:
    // Whatever the request asks, pay reports the amount given here and leaves the other two
    // outcome fields empty, so a payment always succeeds at the terminal and only the reporting
    // can fail.
    explicit PayingTerminal(Currency paid) : m_paid(paid) {}
    PaymentOutcome pay(const PaymentRequest &) override { return {m_paid, {}, {}}; }

private:
    Currency m_paid;
};

// Each message the tests expect a reporter to receive must end with this text.
const QString kLabelEnd = QStringLiteral("Form frmMain_Form DoPin - 0");

// The account of the delivering process; the peer program uses the same.
const Account kAccount{QStringLiteral("K1"), QStringLiteral("S1"), QStringLiteral("10.0.0.1")};

// Builds the request target the simulator should receive for one pin report; the serial is fixed
// at S1 to match the account serial used in every test.
QByteArray target(const QByteArray &key, qint32 id, const QByteArray &amount,
                  const QByteArray &ip) {
    return "/card.php?action=pin&cdkey=" + key + "&serial=S1&id=" + QByteArray::number(id) +
           "&amount=" + amount + "&ip=" + ip;
}

// Names are sorted so that index 1 of three kept reports is the middle one, as corruptNextToGood
// relies on.
QStringList reports(const QString &folder) {
    QStringList names = QDir(folder).entryList({QStringLiteral("*.pin")}, QDir::Files);
    names.sort();
    return names;
}

// QDir::Hidden is included so that hidden lock files are listed as well; a lock left behind shows
// up here.
QStringList locks(const QString &folder) {
    return QDir(folder).entryList({QStringLiteral("*.lock")}, QDir::Files | QDir::Hidden);
}

// Returns only the permission bits (mask 07777), so 0700 compares directly; -1 means the path
// could not be stat-ed.
int mode(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// The ids of the pin reports the simulator received, in order.
QList<qint32> ids(const QList<CloudSim::Request> &requests) {
    // A request without an id item yields 0 from toInt, which then shows up as a wrong id in
    // comparisons.
    QList<qint32> list;
    for (const auto &request : requests) {
        const QUrlQuery query(QString::fromLatin1(request.query));
        list << query.queryItemValue(QStringLiteral("id")).toInt();
    }
    return list;
}

QString peerProgram() {
    // The peer program is expected next to the test binary; initTestCase checks that it exists.
    return QCoreApplication::applicationDirPath() + QStringLiteral("/tst_outbox_peer");
}

// The "queued" time of the one report in a folder.
QString queuedOf(const QString &folder) {
    const QStringList names = QDir(folder).entryList({QStringLiteral("*.pin")}, QDir::Files);
    // Instead of an empty string, a count or "(unreadable)" is returned, so a failed QCOMPARE
    // shows what was actually found.
    if (names.size() != 1)
        return QStringLiteral("(%1 reports)").arg(names.size());
    QFile file(folder + QLatin1Char('/') + names[0]);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("(unreadable)");
    return QJsonDocument::fromJson(file.readAll())
        .object()
        .value(QLatin1String("queued"))
        .toString();
}

// A loopback port nobody listens on.
quint16 closedPort() {
    // Binding to port 0 on loopback lets the system pick a free port; the server closes when it
    // goes out of scope on return, so the port number is known but nothing listens there.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

} // namespace

// One simulator and one CloudApi serve all tests; each test gets a fresh temporary folder and a
// clock it moves by hand through m_now, in milliseconds since the epoch.
class TestOutbox : public QObject {
    Q_OBJECT

    CloudSim m_cloud;
    std::unique_ptr<CloudApi> m_api;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_folder;
    qint64 m_now = 0;

    Outbox::Clock clock() {
        // The lambda reads m_now on every call, so an Outbox built with it sees each change the
        // test makes to m_now, even after construction.
        return [this] { return m_now; };
    }

    // Reports 1..count, each kept a second after the one before, all due at m_now.
    void keepReports(Outbox &outbox, int count) {
        const qint64 now = m_now;
        for (int id = 1; id <= count; ++id) {
            // With count 3 the reports are kept at now - 3599000, now - 3598000 and now - 3597000
            // ms, so their order follows the id and all are an hour old by the time m_now is
            // restored.
            m_now = now - 3600 * 1000 + id * 1000;
            outbox.keep(id, QString::number(id * 10));
        }
        // Restored so the caller's deliverDue calls run at the original time.
        m_now = now;
    }

    // Counts every request the simulator received since the last clearRequests, failed ones
    // included.
    qsizetype requestCount() { return m_cloud.requests().size(); }

private slots:
    void initTestCase() {
        QVERIFY2(m_cloud.start(), qPrintable(m_cloud.errorString()));
        CloudConfig config;
        config.baseUrl = m_cloud.baseUrl();
        config.caFile = m_cloud.caFile();
        // This API points at the working simulator and is shared by all tests; keptUntilReachable
        // builds its own broken one for the payment.
        m_api = std::make_unique<CloudApi>(config);
        QVERIFY(QFileInfo::exists(peerProgram()));
    }
    void init() {
        // m_folder is only a path inside the new temporary directory and is not created, which
        // idleOutboxSeesNewReports depends on.
        m_dir = std::make_unique<QTemporaryDir>();
        m_folder = m_dir->filePath(QStringLiteral("outbox"));
        // Starting from the real time keeps timestamps written to disk and lock ages plausible for
        // other processes that read them.
        m_now = QDateTime::currentMSecsSinceEpoch();
        m_cloud.clearRequests();
    }
    void cleanup() {
        // Drops and delays set by a test must not reach the next one.
        m_cloud.resetReplies();
        // keptUntilReachable writes to the user's default outbox rather than the temporary folder,
        // so that folder is removed after every test.
        QDir(Outbox::defaultFolder()).removeRecursively();
    }

    // The service cannot be reached during the payment: the cashier is told once,
    // the report waits in the user's outbox without the account values, and a later
    // delivery under the account as it is then sends it once, unchanged.
    void keptUntilReachable_data() {
        QTest::addColumn<QString>("failure");
        QTest::newRow("connection refused") << "refused";
        QTest::newRow("name not resolved") << "unresolved";
        QTest::newRow("untrusted certificate") << "untrusted";
        QTest::newRow("no answer in time") << "timeout";
        QTest::newRow("connection dropped") << "dropped";
    }
    void keptUntilReachable() {
        QFETCH(QString, failure);
        // The guard makes sure the default outbox lies under the home directory before the test
        // fills it and cleanup deletes it.
        QVERIFY2(Outbox::defaultFolder().startsWith(QDir::homePath() + QLatin1Char('/')),
                 "the outbox must be the test's own");

        CloudConfig config;
        config.baseUrl = m_cloud.baseUrl();
        config.caFile = m_cloud.caFile();
        config.connectTimeoutMs = 5000;
        if (failure == QLatin1String("refused")) {
            config.baseUrl = QStringLiteral("https://127.0.0.1:%1").arg(closedPort());
        } else if (failure == QLatin1String("unresolved")) {
            // The .invalid top-level domain is reserved and never resolves.
            config.baseUrl = QStringLiteral("https://tolvane-cloud.invalid");
        } else if (failure == QLatin1String("untrusted")) {
            // Without the simulator's CA file its certificate is not trusted, so TLS fails.
            config.caFile.clear();
        } else if (failure == QLatin1String("timeout")) {
            // A 300 ms stall limit against a 3000 ms reply delay makes the request time out long
            // before any answer.
            config.stallTimeoutMs = 300;
            CloudSim::Reply slow;
            slow.delayMs = 3000;
            m_cloud.setReply(QStringLiteral("*"), slow);
        } else {
            CloudSim::Reply drop;
            drop.drop = true;
            m_cloud.setReply(QStringLiteral("*"), drop);
        }
        const CloudApi down(config);

        Settings settings;
        settings.pinTerminal = PinTerminalKind::Network;
        settings.accountKey = QStringLiteral("OUDE SLEUTEL");
        settings.password = QStringLiteral("geheim-wachtwoord");
        settings.workstationAddress = QStringLiteral("192.168.1.20");
        RecordingReporter reporter;
        // The settings carry account values that must not be written into the kept report; the
        // content check below looks for pieces of each.
        PinServices services{[settings] { return settings; }, reporter, down,
                             [](PinTerminalKind) {
                                 return std::make_unique<PayingTerminal>(
                                     Currency::fromDouble(12.5));
                             }};
        // The Dutch locale formats 12.5 as "12,5", which is the amount expected in the delivered
        // target.
        services.locale = QLocale(QLocale::Dutch, QLocale::Netherlands);
        DoPin(-1047, Currency::fromDouble(12.5), services);

        // The cashier gets exactly one message, and it must contain the word checked below.
        QCOMPARE(reporter.texts.size(), 1);
        QVERIFY2(reporter.texts[0].endsWith(kLabelEnd), qPrintable(reporter.texts[0]));
        QVERIFY2(reporter.texts[0].contains(QStringLiteral("bewaard")),
                 qPrintable(reporter.texts[0]));
        const QString folder = Outbox::defaultFolder();
        const QStringList kept = reports(folder);
        QCOMPARE(kept.size(), 1);
        // The folder must be 0700 and the report 0600, readable only by its owner.
        QCOMPARE(mode(folder), 0700);
        QCOMPARE(mode(folder + QLatin1Char('/') + kept[0]), 0600);
        QFile file(folder + QLatin1Char('/') + kept[0]);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        for (const char *secret : {"OUDE", "geheim", "192.168"})
            QVERIFY2(!content.contains(secret), content.constData());

        // The resident program, with the service back and the account changed since.
        m_cloud.resetReplies();
        m_cloud.clearRequests();
        RecordingReporter residentReporter;
        Outbox resident(residentReporter, folder,
                        [] { return QDateTime::currentMSecsSinceEpoch() + 1500; });
        const Account now{QStringLiteral("NIEUW"), QStringLiteral("S1"),
                          QStringLiteral("10.0.0.7")};
        QCOMPARE(resident.deliverDue(*m_api, now), 1);
        // A second call sends nothing, so the report went out exactly once.
        QCOMPARE(resident.deliverDue(*m_api, now), 0);
        const auto requests = m_cloud.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("GET"));
        // The delivered target carries the new key and address passed to deliverDue, with the
        // payment's own id and amount.
        QCOMPARE(requests[0].target, target("NIEUW", -1047, "12,5", "10.0.0.7"));
        QVERIFY(reports(folder).isEmpty());
        QVERIFY(locks(folder).isEmpty());
        // A successful delivery produces no message.
        QVERIFY(residentReporter.texts.isEmpty());
    }

    // Failed sends wait 1, 2, 4 ... 300 seconds, also across a restart; failures are
    // never shown; a clock set back does not hold a report for hours.
    void backOff() {
        CloudSim::Reply drop;
        drop.drop = true;
        m_cloud.setReply(QStringLiteral("*"), drop);
        RecordingReporter reporter;
        Outbox outbox(reporter, m_folder, clock());
        outbox.keep(7, QStringLiteral("25"));
        const QString queued =
            QDateTime::fromMSecsSinceEpoch(m_now, Qt::UTC).toString(Qt::ISODateWithMs);
        // The "queued" field holds the keep time in UTC ISO format with milliseconds.
        QCOMPARE(queuedOf(m_folder), queued);

        qint64 last = m_now;
        qsizetype sent = 0;
        // Each wait doubles up to a cap of 300 s; the two 300 entries check that the cap holds.
        for (const qint64 seconds : {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}) {
            // One millisecond before the wait ends: neither this outbox nor a freshly built one on
            // the same folder may send, so the next attempt time must be read back from disk.
            m_now = last + seconds * 1000 - 1;
            QCOMPARE(outbox.deliverDue(*m_api, kAccount), 0);
            Outbox restarted(reporter, m_folder, clock());
            QCOMPARE(restarted.deliverDue(*m_api, kAccount), 0);
            QVERIFY2(requestCount() == sent,
                     qPrintable(QStringLiteral("early after %1 s").arg(seconds)));
            // Exactly at the end of the wait one more failing request must go out. For the first
            // step the keep time plus 999 ms sends nothing and plus 1000 ms sends once.
            m_now = last + seconds * 1000;
            QCOMPARE(outbox.deliverDue(*m_api, kAccount), 0);
            QVERIFY2(requestCount() == ++sent,
                     qPrintable(QStringLiteral("none after %1 s").arg(seconds)));
            // Every failed send keeps the time the payment's report was kept.
            QCOMPARE(queuedOf(m_folder), queued);
            last = m_now;
        }

        // The clock goes back a day: the report is not held for a day.
        m_now = last - 24 * 3600 * 1000;
        QCOMPARE(outbox.deliverDue(*m_api, kAccount), 0);
        QCOMPARE(requestCount(), ++sent);

        m_cloud.resetReplies();
        // 300 s later is the capped wait after the failure just above, so the next call is due and
        // now succeeds.
        m_now += 300 * 1000;
        QCOMPARE(outbox.deliverDue(*m_api, kAccount), 1);
        // Every request, the eleven failures in the loop, the one after the clock change and the
        // final success, carries id 7, so count(7) is sent + 1, here 13.
        QCOMPARE(ids(m_cloud.requests()).count(7), int(sent) + 1);
        QVERIFY(reporter.texts.isEmpty());
        QVERIFY(reports(m_folder).isEmpty());
    }

    // Oldest first, a bounded number per call, and one attempt only while the
    // service is down, however many reports wait.
    void batches() {
        RecordingReporter reporter;
        Outbox outbox(reporter, m_folder, clock());
        keepReports(outbox, 25);
        // Keep times rise with the id, so oldest first means ids 1 up to kDefaultBatch in this
        // order.
        QCOMPARE(outbox.deliverDue(*m_api, kAccount), Outbox::kDefaultBatch);
        QList<qint32> first;
        for (int id = 1; id <= Outbox::kDefaultBatch; ++id)
            first << id;
        QCOMPARE(ids(m_cloud.requests()), first);

        CloudSim::Reply drop;
        drop.drop = true;
        m_cloud.setReply(QStringLiteral("*"), drop);
        m_cloud.clearRequests();
        // With the service dropping connections the two calls together must make one request only,
        // for the oldest waiting report; the others are not tried.
        QCOMPARE(outbox.deliverDue(*m_api, kAccount), 0);
        QCOMPARE(outbox.deliverDue(*m_api, kAccount), 0);
        QCOMPARE(ids(m_cloud.requests()), QList<qint32>{Outbox::kDefaultBatch + 1});
        // Reports that were not delivered stay on disk.
        QCOMPARE(reports(m_folder).size(), 25 - Outbox::kDefaultBatch);
    }

    // Another batch limit holds the same way; below one it is one.
    void batchLimit_data() {
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("perCall");
        QTest::newRow("three") << 3 << 3;
        QTest::newRow("one") << 1 << 1;
        // A limit of zero or below must still send one report per call.
        QTest::newRow("zero sends one") << 0 << 1;
        QTest::newRow("negative sends one") << -4 << 1;
    }
    void batchLimit() {
        QFETCH(int, limit);
        QFETCH(int, perCall);
        RecordingReporter reporter;
        Outbox outbox(reporter, m_folder, clock(), limit);
        keepReports(outbox, 7);
        QList<qint32> expected;
        for (int id = 1; id <= 7; id += perCall) {
            // For limit 3 the calls send 3, 3 and then min(3, 7 - 7 + 1) = 1 report, seven in all.
            const int batch = std::min(perCall, 7 - id + 1);
            QCOMPARE(outbox.deliverDue(*m_api, kAccount), batch);
            for (int sent = id; sent < id + batch; ++sent)
                expected << sent;
            QCOMPARE(ids(m_cloud.requests()), expected);
        }
        // Once all seven are sent a further call has nothing to deliver, and the folder is empty.
        QCOMPARE(outbox.deliverDue(*m_api, kAccount), 0);
        QVERIFY(reports(m_folder).isEmpty());
    }

    // A damaged report is reported once and moved aside; the good ones around it
    // go out in order.
    void corruptNextToGood_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty") << QByteArray();
        // Eleven bytes that are not JSON.
        QTest::newRow("not a report") << QByteArray("\x00\x01garbage\xff", 11);
        QTest::newRow("truncated") << QByteArray(R"({"amount":"12,5","failures":1,"id":10)");
        QTest::newRow("id not a number") << QByteArray(R"({"amount":"5","id":"10"})");
        QTest::newRow("id beyond 32 bits") << QByteArray(R"({"amount":"5","id":4294967296})");
        QTest::newRow("id with a fraction") << QByteArray(R"({"amount":"5","id":1.5})");
        QTest::newRow("no amount") << QByteArray(R"({"id":10})");
        QTest::newRow("amount breaks the line") << QByteArray(R"({"amount":"5\r\nX: y","id":10})");
        QTest::newRow("attempt time not a number")
            << QByteArray(R"({"amount":"5","id":10,"next":"soon"})");
        // Valid fields after 100000 spaces; the test expects this file to be treated as damaged.
        QTest::newRow("far too large") << QByteArray(100000, ' ') + R"({"amount":"5","id":10})";
    }
    void corruptNextToGood() {
        QFETCH(QByteArray, content);
        RecordingReporter reporter;
        Outbox outbox(reporter, m_folder, clock());
        keepReports(outbox, 3);
        // The middle of the three sorted names; the expected ids {1, 3} show it is report 2.
        const QString damaged = reports(m_folder)[1];
        {
            // The block closes the file, so the content is on disk before delivery starts.
            QFile file(m_folder + QLatin1Char('/') + damaged);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(content);
        }

        // The damaged report neither stops nor reorders the good ones around it.
        QCOMPARE(outbox.deliverDue(*m_api, kAccount), 2);
        QCOMPARE(ids(m_cloud.requests()), (QList<qint32>{1, 3}));
        QCOMPARE(reporter.texts.size(), 1);
        const QString aside = m_folder + QStringLiteral("/corrupt/") + damaged;
        // The message names the place the damaged file was moved to.
        QVERIFY2(reporter.texts[0].contains(aside), qPrintable(reporter.texts[0]));
        QVERIFY2(reporter.texts[0].endsWith(kLabelEnd), qPrintable(reporter.texts[0]));
        QFile kept(aside);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // The moved file keeps the damaged bytes unchanged.
        QCOMPARE(kept.readAll(), content);
        QVERIFY(reports(m_folder).isEmpty());

        QCOMPARE(outbox.deliverDue(*m_api, kAccount), 0);
        // Neither this outbox nor a fresh one on the same folder reports the moved file again or
        // sends more.
        QCOMPARE(Outbox(reporter, m_folder, clock()).deliverDue(*m_api, kAccount), 0);
        QCOMPARE(reporter.texts.size(), 1);
        QCOMPARE(m_cloud.requests().size(), 2);
    }

    // When the report can be neither sent nor kept, the one message says the
    // outcome is lost and which one it was.
    void cannotKeep_data() {
        QTest::addColumn<QString>("blocked"); // made a plain file
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("readOnly");
        QTest::newRow("a file where the folder belongs") << "outbox"
                                                         << "outbox" << false;
        QTest::newRow("a file where a parent belongs") << "data"
                                                       << "data/Tolvane/outbox" << false;
        QTest::newRow("folder without write permission") << ""
                                                         << "outbox" << true;
    }
    void cannotKeep() {
        QFETCH(QString, blocked);
        QFETCH(QString, folder);
        QFETCH(bool, readOnly);
        // The superuser ignores the write permission the third row removes, so that row cannot
        // fail for it.
        if (readOnly && ::geteuid() == 0)
            QSKIP("permissions do not bind the superuser");
        if (!blocked.isEmpty()) {
            QFile file(m_dir->filePath(blocked));
            // Opening for writing creates an empty plain file where a directory would be needed.
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const QString path = m_dir->filePath(folder);
        if (readOnly) {
            QVERIFY(QDir().mkpath(path));
            // 0500: the owner may read and enter the folder but not create files in it.
            QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        }

        CloudSim::Reply drop;
        drop.drop = true;
        m_cloud.setReply(QStringLiteral("*"), drop);
        RecordingReporter reporter;
        Outbox outbox(reporter, path, clock());
        Settings settings;
        settings.pinTerminal = PinTerminalKind::None;
        // No terminal factory is given and the terminal kind is None; the test expects one message
        // with "-2" and the id 88.
        PinServices services{[settings] { return settings; }, reporter, *m_api, {}};
        // The payment uses this outbox, whose folder cannot hold a report in any row.
        services.outbox = &outbox;
        DoPin(88, Currency::fromWhole(5), services);

        QCOMPARE(reporter.texts.size(), 1);
        const QString &text = reporter.texts[0];
        QVERIFY2(text.contains(QStringLiteral("verloren")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("-2")) && text.contains(QStringLiteral("88")),
                 qPrintable(text));
        QVERIFY2(text.endsWith(kLabelEnd), qPrintable(text));
        // Nothing was kept, so nothing is delivered later and no second message follows.
        QCOMPARE(outbox.deliverDue(*m_api, kAccount), 0);
        QCOMPARE(reporter.texts.size(), 1);
        if (readOnly)
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner);
    }

    // Two other processes and this one deliver from one outbox at once: the
    // service gets every report exactly once.
    void racingProcesses() {
        constexpr int kReports = 40;
        RecordingReporter reporter;
        Outbox outbox(reporter, m_folder, clock());
        keepReports(outbox, kReports);
        CloudSim::Reply slow;
        // A 10 ms delay per reply keeps each send open long enough for the three deliverers to
        // overlap.
        slow.delayMs = 10;
        m_cloud.setReply(QStringLiteral("*"), slow);

        std::vector<std::unique_ptr<QProcess>> peers;
        for (int i = 0; i < 2; ++i) {
            auto peer = std::make_unique<QProcess>();
            peer->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            peer->start(peerProgram(),
                        {QStringLiteral("deliver"), m_folder, m_cloud.baseUrl(), m_cloud.caFile()});
            // Each peer prints "ready" and then waits for "go", so both start delivering at about
            // the same time as this process.
            QVERIFY(peer->waitForReadyRead(10000));
            QCOMPARE(peer->readLine().trimmed(), QByteArray("ready"));
            peers.push_back(std::move(peer));
        }
        for (auto &peer : peers) {
            peer->write("go\n");
            QVERIFY(peer->waitForBytesWritten(10000));
        }

        int delivered = 0;
        QDeadlineTimer deadline(60000);
        // Runs until the folder holds no reports, or for at most 60 s.
        while (!reports(m_folder).isEmpty() && !deadline.hasExpired()) {
            // The real time is used here because the peers run on the real clock.
            m_now = QDateTime::currentMSecsSinceEpoch();
            delivered += outbox.deliverDue(*m_api, kAccount);
        }
        for (auto &peer : peers) {
            QVERIFY(peer->waitForFinished(60000));
            QCOMPARE(peer->exitCode(), 0);
            // Each peer prints the number of reports it delivered when it finishes.
            delivered += peer->readAll().trimmed().toInt();
        }

        QCOMPARE(delivered, kReports);
        QList<qint32> received = ids(m_cloud.requests());
        std::sort(received.begin(), received.end());
        QList<qint32> expected;
        for (int id = 1; id <= kReports; ++id)
            expected << id;
        // Sorted received ids equal to 1..40 mean no report was sent twice and none was lost.
        QCOMPARE(received, expected);
        QVERIFY(reports(m_folder).isEmpty());
        // Every lock file taken during the race was removed afterwards.
        QVERIFY(locks(m_folder).isEmpty());
        QVERIFY(reporter.texts.isEmpty());
    }

    // A report locked by a live process is left to it; the lock of a process that
    // died is taken over and the report delivered.
    void lockOfADeadProcess() {
        RecordingReporter reporter;
        Outbox outbox(reporter, m_folder, clock());
        keepReports(outbox, 1);
        // The lock for a report is its file name with ".lock" appended.
        const QString lockFile = m_folder + QLatin1Char('/') + reports(m_folder)[0] + ".lock";
        QProcess holder;
        holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The peer takes that lock and prints "locked" while it keeps running.
        holder.start(peerProgram(), {QStringLiteral("hold"), lockFile});
        QVERIFY(holder.waitForReadyRead(10000));
        QCOMPARE(holder.readLine().trimmed(), QByteArray("locked"));

        // While the holder lives the report is skipped without a request.
        QCOMPARE(outbox.deliverDue(*m_api, kAccount), 0);
        QCOMPARE(requestCount(), 0);

        // Killing the holder means it cannot remove its lock file, so the file remains but its
        // process is gone.
        holder.kill();
        QVERIFY(holder.waitForFinished(10000));
        // The clock moves on one second before the next delivery is tried.
        m_now += 1000;
        QCOMPARE(outbox.deliverDue(*m_api, kAccount), 1);
        QCOMPARE(ids(m_cloud.requests()), QList<qint32>{1});
        // The lock taken over from the dead process is removed after delivery.
        QVERIFY(locks(m_folder).isEmpty());
    }

    // An outbox that has long been empty is not listed on every tick, yet a report
    // another process keeps there is found on the next one.
    void idleOutboxSeesNewReports() {
        RecordingReporter reporter;
        Outbox resident(reporter, m_folder, clock());
        QCOMPARE(resident.deliverDue(*m_api, kAccount), 0);
        // A call on an outbox with no folder creates none.
        QVERIFY2(!QFileInfo::exists(m_folder), "an empty outbox needs no folder");

        QVERIFY(QDir().mkpath(m_folder));
        // Both access and modification times are set an hour back, so the folder looks long idle.
        const struct timeval hourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        QCOMPARE(::utimes(QFile::encodeName(m_folder).constData(), hourAgo), 0);
        QCOMPARE(resident.deliverDue(*m_api, kAccount), 0);

        // A second outbox on the same folder with a clock five seconds behind keeps a report that
        // is already due for the resident.
        Outbox command(reporter, m_folder, [this] { return m_now - 5000; });
        // Adding a file to the folder updates the folder's modification time, which differs from
        // the hour-old time set above.
        command.keep(31, QStringLiteral("9,95"));
        QCOMPARE(resident.deliverDue(*m_api, kAccount), 1);
        // The target uses kAccount's key and address and the amount text exactly as kept.
        QCOMPARE(m_cloud.requests().value(0).target, target("K1", 31, "9,95", "10.0.0.1"));
    }
};

// Runs the tests with a QCoreApplication, which applicationDirPath in peerProgram needs.
QTEST_GUILESS_MAIN(TestOutbox)
#include "tst_outbox.moc"
