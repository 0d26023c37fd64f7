// The multipart upload class against the simulator: the body byte for byte,
// what Send returns, and how it fails.
#include "RecordingReporter.h"
#include "cloud/CHTTP.h"
#include "cloudsim/CloudSim.h"

#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <functional>
#include <thread>
#include <unistd.h>

using namespace tolvane;

namespace {

// The three lines that open a file part.
QByteArray fileHead(const QByteArray &name, const QByteArray &fileName, const QByteArray &type) {
    return "--AaB03x\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" +
           fileName + "\"\r\nContent-Type: " + type +
           "\r\nContent-Transfer-Encoding: binary\r\n\r\n";
}

} // namespace

using Build = std::function<void(CHTTP &, const QString &folder)>;
Q_DECLARE_METATYPE(Build)

class TestCHTTP : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void workedExample();
    void bodies_data();
    void bodies();
    void partsAndAddressKeptBetweenSends();
    void replyTrimmed_data();
    void replyTrimmed();
    void transportFailures_data();
    void transportFailures();
    void fileChangedWhileSending_data();
    void fileChangedWhileSending();
    void unreadableFile();
    void clientCertificate();

private:
    CloudConfig config() const;
    QString writeFile(const QString &name, const QByteArray &content);
    QString url() const {
        return m_sim.baseUrl() + QStringLiteral("/docs/upload.php?cdkey=k&serial=s");
    }

    CloudSim m_sim;
    QTemporaryDir m_dir;
    RecordingReporter m_reporter;
};

void TestCHTTP::initTestCase() {
    QVERIFY2(m_sim.start(), qPrintable(m_sim.errorString()));
}

void TestCHTTP::init() {
    m_sim.clearRequests();
    m_sim.resetReplies();
    m_reporter.texts.clear();
    m_reporter.icons.clear();
}

CloudConfig TestCHTTP::config() const {
    CloudConfig config;
    config.baseUrl = m_sim.baseUrl();
    config.caFile = m_sim.caFile();
    config.uploadResolveTimeoutMs = 2000;
    config.uploadConnectTimeoutMs = 5000;
    config.uploadSendTimeoutMs = 5000;
    config.uploadReceiveTimeoutMs = 1000;
    return config;
}

QString TestCHTTP::writeFile(const QString &name, const QByteArray &content) {
    const QString path = m_dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

void TestCHTTP::workedExample() {
    const QString path = writeFile(QStringLiteral("a.pdf"), "abc");
    CHTTP http(m_reporter, config());
    http.AddString(QStringLiteral("name"), QStringLiteral("a.pdf"));
    http.AddString(QStringLiteral("filetype"), QStringLiteral("ubl"));
    http.AddFile(QStringLiteral("a.pdf"), path, QStringLiteral("a.pdf"),
                 QStringLiteral("text/plain"));
    QCOMPARE(http.Send(url()), QStringLiteral("OK"));

    const QByteArray expected =
        "--AaB03x\r\n"
        "Content-Disposition: form-data; name=\"name\";\r\n"
        "\r\n"
        "a.pdf\r\n"
        "--AaB03x\r\n"
        "Content-Disposition: form-data; name=\"filetype\";\r\n"
        "\r\n"
        "ubl\r\n"
        "--AaB03x\r\n"
        "Content-Disposition: form-data; name=\"a.pdf\"; filename=\"a.pdf\"\r\n"
        "Content-Type: text/plain\r\n"
        "Content-Transfer-Encoding: binary\r\n"
        "\r\n"
        "abc\r\n"
        "--AaB03x--";
    const auto requests = m_sim.requests();
    QCOMPARE(requests.size(), 1);
    const CloudSim::Request &request = requests.first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, QByteArray("/docs/upload.php?cdkey=k&serial=s"));
    QCOMPARE(request.header("Content-Type"), QByteArray("multipart/form-data, boundary=AaB03x"));
    QCOMPARE(request.header("Content-Length"), QByteArray::number(expected.size()));
    QVERIFY(!request.hasHeader("Transfer-Encoding"));
    QCOMPARE(request.body, expected);
    QVERIFY(m_reporter.texts.isEmpty());
}

void TestCHTTP::bodies_data() {
    QTest::addColumn<Build>("build");
    QTest::addColumn<QByteArray>("body");

    QByteArray allBytes;
    for (int i = 0; i < 256; ++i)
        allBytes.append(static_cast<char>(i));

    QTest::newRow("no parts") << Build([](CHTTP &, const QString &) {}) << QByteArray("--AaB03x--");
    QTest::newRow("text in Windows-1252")
        << Build([](CHTTP &h, const QString &) {
               h.AddString(QStringLiteral("naam"), QString::fromUtf8("é€ Ω"));
           })
        << QByteArray("--AaB03x\r\nContent-Disposition: form-data; name=\"naam\";\r\n\r\n"
                      "\xe9\x80 ?\r\n--AaB03x--");
    QTest::newRow("memory file always octet-stream") << Build([](CHTTP &h, const QString &) {
        h.AddMemFile(QStringLiteral("m"), QStringLiteral("x\r\ny"), QStringLiteral("m.txt"),
                     QStringLiteral("image/png"));
    }) << fileHead("m", "m.txt", "application/octet-stream") + "x\r\ny\r\n--AaB03x--";
    QTest::newRow("file: field name announced, not the path")
        << Build([](CHTTP &h, const QString &folder) {
               h.AddFile(QStringLiteral("doc"), folder + QStringLiteral("/bin.dat"), {},
                         QStringLiteral("application/pdf"));
           })
        << fileHead("doc", "doc", "application/pdf") + allBytes + "\r\n--AaB03x--";
    QTest::newRow("missing file sent empty")
        << Build([](CHTTP &h, const QString &folder) {
               h.AddFile(QStringLiteral("x"), folder + QStringLiteral("/nothing.pdf"));
               h.AddString(QStringLiteral("n"), QStringLiteral("v"));
           })
        << fileHead("x", "x", "text/plain") +
               "\r\n--AaB03x\r\nContent-Disposition: form-data; name=\"n\";\r\n\r\nv\r\n--AaB03x--";
    QTest::newRow("hidden file and folder count as missing")
        << Build([](CHTTP &h, const QString &folder) {
               h.AddFile(QStringLiteral("h"), folder + QStringLiteral("/.hidden"));
               h.AddFile(QStringLiteral("d"), folder);
           })
        << fileHead("h", "h", "text/plain") + "\r\n" + fileHead("d", "d", "text/plain") +
               "\r\n--AaB03x--";
    QTest::newRow("quotes and line breaks in names cannot break the header")
        << Build([](CHTTP &h, const QString &folder) {
               h.AddFile(QStringLiteral("a\"b\r\nc"), folder + QStringLiteral("/bin.dat"),
                         QStringLiteral("x\".pdf\"\r\n--AaB03x"));
               h.AddString(QStringLiteral("q\"\n"), QStringLiteral("v"));
           })
        << fileHead("a%22b%0D%0Ac", "x%22.pdf%22%0D%0A--AaB03x", "text/plain") + allBytes +
               "\r\n--AaB03x\r\nContent-Disposition: form-data; name=\"q%22%0A\";\r\n\r\nv\r\n"
               "--AaB03x--";
}

void TestCHTTP::bodies() {
    QFETCH(Build, build);
    QByteArray allBytes;
    for (int i = 0; i < 256; ++i)
        allBytes.append(static_cast<char>(i));
    writeFile(QStringLiteral("bin.dat"), allBytes);
    writeFile(QStringLiteral(".hidden"), "secret");

    CHTTP http(m_reporter, config());
    build(http, m_dir.path());
    QCOMPARE(http.Send(url()), QStringLiteral("OK"));
    const auto requests = m_sim.requests();
    QCOMPARE(requests.size(), 1);
    QTEST(requests.first().body, "body");
}

void TestCHTTP::partsAndAddressKeptBetweenSends() {
    const QString path = writeFile(QStringLiteral("a.txt"), "abc");
    CHTTP http(m_reporter, config());
    http.AddFile(QStringLiteral("a"), path);
    http.Send(url());
    http.AddString(QStringLiteral("n"), QStringLiteral("v"));
    http.Send(); // no address: the earlier one
    http.Send(m_sim.baseUrl() + QStringLiteral("/other"));

    const auto requests = m_sim.requests();
    QCOMPARE(requests.size(), 3);
    const QByteArray first = fileHead("a", "a", "text/plain") + "abc\r\n";
    const QByteArray second =
        first + "--AaB03x\r\nContent-Disposition: form-data; name=\"n\";\r\n\r\nv\r\n";
    QCOMPARE(requests[0].body, first + "--AaB03x--");
    QCOMPARE(requests[1].target, requests[0].target);
    QCOMPARE(requests[1].body, second + "--AaB03x--");
    QCOMPARE(requests[2].target, QByteArray("/other"));
    QCOMPARE(requests[2].body, second + "--AaB03x--");
}

void TestCHTTP::replyTrimmed_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("result");

    QTest::newRow("spaces around") << QByteArray("  OK ") << 200 << "OK";
    QTest::newRow("line break stays") << QByteArray("OK\r\n") << 200 << "OK\r\n";
    QTest::newRow("tab stays") << QByteArray("\tOK ") << 200 << "\tOK";
    QTest::newRow("status 500 with OK") << QByteArray("OK") << 500 << "OK";
    QTest::newRow("only spaces") << QByteArray("   ") << 200 << "";
}

void TestCHTTP::replyTrimmed() {
    QFETCH(QByteArray, reply);
    QFETCH(int, status);
    m_sim.setReply(QStringLiteral("/docs/upload.php"), {reply, status});
    CHTTP http(m_reporter, config());
    http.AddString(QStringLiteral("n"), QStringLiteral("v"));
    QTEST(http.Send(url()), "result");
}

void TestCHTTP::transportFailures_data() {
    QTest::addColumn<int>("kind");
    QTest::newRow("untrusted certificate") << 0;
    QTest::newRow("connection refused") << 1;
    QTest::newRow("connection dropped") << 2;
    QTest::newRow("no reply within the receive time-out") << 3;
    QTest::newRow("no address") << 4;
}

void TestCHTTP::transportFailures() {
    QFETCH(int, kind);
    CloudConfig cfg = config();
    QString target = url().replace(QStringLiteral("serial=s"), QStringLiteral("serial=Geheim"));
    switch (kind) {
    case 0:
        cfg.caFile.clear();
        break;
    case 1: {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        target = QStringLiteral("https://127.0.0.1:%1/docs/upload.php?serial=Geheim")
                     .arg(probe.serverPort());
        probe.close();
        break;
    }
    case 2:
        m_sim.setReply(QStringLiteral("/docs/upload.php"), {"OK", 200, 0, true});
        break;
    case 3:
        m_sim.setReply(QStringLiteral("/docs/upload.php"), {"OK", 200, 20000, false});
        break;
    case 4:
        target.clear();
        break;
    }
    CHTTP http(m_reporter, cfg);
    http.AddMemFile(QStringLiteral("m"), QStringLiteral("data"));
    QVERIFY_THROWS_EXCEPTION(Error, http.Send(target));

    // One critical box: "Fout: ", the error number, a line break, the description.
    QCOMPARE(m_reporter.icons, QList<MessageIcon>{MessageIcon::Critical});
    const QString text = m_reporter.texts.first();
    static const QRegularExpression shape(QStringLiteral("^Fout: \\d+\\r\\n.+"));
    QVERIFY2(shape.match(text).hasMatch(), qPrintable(text));
    QVERIFY2(!text.contains(QStringLiteral("Geheim")), qPrintable(text));
}

void TestCHTTP::fileChangedWhileSending_data() {
    QTest::addColumn<bool>("grow");
    QTest::newRow("file shrinks") << false;
    QTest::newRow("file grows") << true;
}

void TestCHTTP::fileChangedWhileSending() {
    QFETCH(bool, grow);
    // A sparse file far too large to be sent before it changes.
    const QString path = m_dir.filePath(QStringLiteral("big.pdf"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(qint64(2) << 30));
    }
    std::thread writer([path, grow] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        QFile file(path);
        if (grow) {
            if (file.open(QIODevice::Append))
                file.write("more");
        } else {
            file.resize(1000);
        }
    });
    CHTTP http(m_reporter, config());
    http.AddFile(QStringLiteral("big.pdf"), path);
    bool failed = false;
    try {
        http.Send(url());
    } catch (const Error &error) {
        failed = true;
        QVERIFY2(error.description().contains(QStringLiteral("big.pdf")),
                 qPrintable(error.description()));
    }
    writer.join();
    QVERIFY(failed);
    // Not a transport failure: no "Fout: " box. The server never got the whole body.
    QVERIFY(m_reporter.texts.isEmpty());
    const auto requests = m_sim.requests();
    for (const CloudSim::Request &request : requests)
        QVERIFY(!request.bodyComplete);
    QFile::remove(path);
}

void TestCHTTP::unreadableFile() {
    if (geteuid() == 0)
        QSKIP("permissions do not stop root");
    const QString path = writeFile(QStringLiteral("locked.pdf"), "abc");
    QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
    CHTTP http(m_reporter, config());
    http.AddFile(QStringLiteral("locked.pdf"), path);
    QVERIFY_THROWS_EXCEPTION(Error, http.Send(url()));
    QVERIFY(m_reporter.texts.isEmpty());
    QVERIFY(m_sim.requests().isEmpty());
}

void TestCHTTP::clientCertificate() {
    CloudSim::Options options;
    options.requireClientCert = true;
    CloudSim sim(options);
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    CloudConfig cfg = config();
    cfg.caFile = sim.caFile();

    CHTTP with(m_reporter, cfg);
    with.Certificate = sim.clientCertFile();
    QCOMPARE(with.Send(sim.baseUrl() + QStringLiteral("/docs/upload.php")), QStringLiteral("OK"));
    const auto requests = sim.requests();
    QCOMPARE(requests.size(), 1);
    QVERIFY2(requests.first().clientCert.contains("CN=tolvane-client"),
             requests.first().clientCert.constData());

    CHTTP without(m_reporter, cfg);
    QVERIFY_THROWS_EXCEPTION(Error,
                             without.Send(sim.baseUrl() + QStringLiteral("/docs/upload.php")));
    QCOMPARE(m_reporter.icons, QList<MessageIcon>{MessageIcon::Critical});
}

QTEST_GUILESS_MAIN(TestCHTTP)
#include "tst_chttp.moc"
