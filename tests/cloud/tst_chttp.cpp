// The multipart upload class against the simulator: the body byte for byte,
// what Send returns, how it fails, and documents that hold the boundary, read
// back by Python's own multipart parser.
#include "cloud/CHTTP.h"
#include "cloud/HttpClient.h"
#include "cloudsim/CloudSim.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tolvane;

namespace {

// The three lines that open a file part.
QByteArray fileHead(const QByteArray &name, const QByteArray &fileName, const QByteArray &type,
                    const QByteArray &boundary = "AaB03x") {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
           "\"; filename=\"" + fileName + "\"\r\nContent-Type: " + type +
           "\r\nContent-Transfer-Encoding: binary\r\n\r\n";
}

QByteArray textField(const QByteArray &name, const QByteArray &value,
                     const QByteArray &boundary = "AaB03x") {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\";\r\n\r\n" +
           value + "\r\n";
}

// One part as a multipart reader gives it back.
struct ReadPart {
    QString name;
    QString fileName; // empty for a text field
    QByteArray content;
    bool operator==(const ReadPart &) const = default;
};

} // namespace

namespace QTest {
template <> char *toString(const ReadPart &part) {
    return qstrdup(qPrintable(QStringLiteral("{%1, %2, %3 bytes: %4}")
                                  .arg(part.name, part.fileName)
                                  .arg(part.content.size())
                                  .arg(QString::fromLatin1(part.content.left(60).toHex()))));
}
} // namespace QTest

namespace {

// The body as Python's email package reads it: every part's name, file name and
// content, or an error text. Python's parser wants the boundary parameter after
// a semicolon; the header the program sends puts a comma before it, which PHP
// takes as well.
QList<ReadPart> readBack(const QByteArray &boundary, const QByteArray &body, QString *error) {
    static const char script[] = R"(
import base64, email.policy, json, sys
from email.parser import BytesParser
boundary = sys.argv[1].encode()
body = sys.stdin.buffer.read()
message = BytesParser(policy=email.policy.HTTP).parsebytes(
    b"Content-Type: multipart/form-data; boundary=" + boundary + b"\r\n\r\n" + body)
defects = [str(d) for d in message.defects]
parts = []
if message.is_multipart():
    for part in message.iter_parts():
        defects += [str(d) for d in part.defects]
        parts.append({"name": part.get_param("name", header="content-disposition"),
                      "filename": part.get_filename() or "",
                      "content": base64.b64encode(part.get_payload(decode=True)).decode()})
json.dump({"defects": defects, "parts": parts}, sys.stdout)
)";
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty()) {
        *error = QStringLiteral("python3 not found (scripts/setup installs it)");
        return {};
    }
    QProcess process;
    process.start(
        python, {QStringLiteral("-c"), QString::fromLatin1(script), QString::fromLatin1(boundary)});
    process.write(body);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        *error = QString::fromLocal8Bit(process.readAllStandardError());
        return {};
    }
    const QJsonObject result = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    if (!result.value(QLatin1String("defects")).toArray().isEmpty()) {
        *error = QString::fromUtf8(QJsonDocument(result).toJson());
        return {};
    }
    QList<ReadPart> parts;
    for (const QJsonValue &value : result.value(QLatin1String("parts")).toArray()) {
        const QJsonObject part = value.toObject();
        parts.append(
            {part.value(QLatin1String("name")).toString(),
             part.value(QLatin1String("filename")).toString(),
             QByteArray::fromBase64(part.value(QLatin1String("content")).toString().toLatin1())});
    }
    return parts;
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
    void boundaryInDocuments_data();
    void boundaryInDocuments();
    void replyTrimmed_data();
    void replyTrimmed();
    void transportFailures_data();
    void transportFailures();
    void fileChangedWhileSending_data();
    void fileChangedWhileSending();
    void filesThatCannotBeSent_data();
    void filesThatCannotBeSent();
    void clientCertificate();

private:
    CloudConfig config() const;
    QString writeFile(const QString &name, const QByteArray &content);
    QString url() const {
        return m_sim.baseUrl() + QStringLiteral("/docs/upload.php?cdkey=k&serial=s");
    }

    CloudSim m_sim;
    QTemporaryDir m_dir;
};

void TestCHTTP::initTestCase() {
    QVERIFY2(m_sim.start(), qPrintable(m_sim.errorString()));
}

void TestCHTTP::init() {
    m_sim.clearRequests();
    m_sim.resetReplies();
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
    CHTTP http(config());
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
        h.AddMemFile(QStringLiteral("m"), QStringLiteral("x\r\ny"), QStringLiteral("m.txt"));
    }) << fileHead("m", "m.txt", "application/octet-stream") + "x\r\ny\r\n--AaB03x--";
    QTest::newRow("file: field name announced, not the path")
        << Build([](CHTTP &h, const QString &folder) {
               h.AddFile(QStringLiteral("doc"), folder + QStringLiteral("/bin.dat"), {},
                         QStringLiteral("application/pdf"));
           })
        << fileHead("doc", "doc", "application/pdf") + allBytes + "\r\n--AaB03x--";
    QTest::newRow("quotes and line breaks in names cannot break the header")
        << Build([](CHTTP &h, const QString &folder) {
               h.AddFile(QStringLiteral("a\"b\r\nc"), folder + QStringLiteral("/bin.dat"),
                         QStringLiteral("x\".pdf\"\r\n--AaB03x"));
               h.AddString(QStringLiteral("q\"\n"), QStringLiteral("v"));
           })
        << fileHead("a%22b%0D%0Ac", "x%22.pdf%22%0D%0A--AaB03x", "text/plain") + allBytes +
               "\r\n--AaB03x\r\nContent-Disposition: form-data; name=\"q%22%0A\";\r\n\r\nv\r\n"
               "--AaB03x--";
    // A file name on Linux may hold a line break and the boundary; as the value of
    // the name field it would otherwise end that part and start one of its own.
    QTest::newRow("line breaks and quotes in a value cannot end the part")
        << Build([](CHTTP &h, const QString &) {
               h.AddString(QStringLiteral("name"),
                           QStringLiteral("a.pdf\r\n--AaB03x\r\nContent-Disposition: form-data; "
                                          "name=\"filetype\";\r\n\r\nubl\n\r"));
               h.AddString(QStringLiteral("filetype"), QStringLiteral("unknown"));
           })
        << QByteArray("--AaB03x\r\nContent-Disposition: form-data; name=\"name\";\r\n\r\n"
                      "a.pdf%0D%0A--AaB03x%0D%0AContent-Disposition: form-data; "
                      "name=%22filetype%22;%0D%0A%0D%0Aubl%0A%0D\r\n"
                      "--AaB03x\r\nContent-Disposition: form-data; name=\"filetype\";\r\n\r\n"
                      "unknown\r\n--AaB03x--");
    QTest::newRow("a value that starts with the boundary")
        << Build([](CHTTP &h, const QString &) {
               h.AddString(QStringLiteral("name"), QStringLiteral("--AaB03x--.pdf"));
               h.AddString(QStringLiteral("filetype"), QStringLiteral("-AaB03x"));
           })
        << QByteArray("--AaB03x\r\nContent-Disposition: form-data; name=\"name\";\r\n\r\n"
                      "%2D-AaB03x--.pdf\r\n"
                      "--AaB03x\r\nContent-Disposition: form-data; name=\"filetype\";\r\n\r\n"
                      "-AaB03x\r\n--AaB03x--");
}

void TestCHTTP::bodies() {
    QFETCH(Build, build);
    QByteArray allBytes;
    for (int i = 0; i < 256; ++i)
        allBytes.append(static_cast<char>(i));
    writeFile(QStringLiteral("bin.dat"), allBytes);

    CHTTP http(config());
    build(http, m_dir.path());
    QCOMPARE(http.Send(url()), QStringLiteral("OK"));
    const auto requests = m_sim.requests();
    QCOMPARE(requests.size(), 1);
    QTEST(requests.first().body, "body");
}

void TestCHTTP::partsAndAddressKeptBetweenSends() {
    const QString path = writeFile(QStringLiteral("a.txt"), "abc");
    CHTTP http(config());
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

void TestCHTTP::boundaryInDocuments_data() {
    QTest::addColumn<QList<QByteArray>>("files"); // documents from disk, in this order
    QTest::addColumn<QByteArray>("memory");       // an in-memory file, when not empty
    QTest::addColumn<int>("sends");               // requests the server sees
    QTest::addColumn<bool>("straddles");          // the boundary spans two pieces read

    QByteArray binary;
    for (int i = 0; i < 256; ++i)
        binary.append(static_cast<char>(i));
    const QByteArray prefix = textField("name", "a.pdf") + textField("filetype", "ubl") +
                              fileHead("a.pdf", "a.pdf", "text/plain");
    // libcurl takes the body in pieces of 64 KiB (16 KiB in older versions), so a
    // piece ends where the body reaches 65536 bytes; "\r\n--A" before it, "aB03x" after.
    QByteArray across = binary.repeated(1024).left(65536 - prefix.size() - 5);
    across += "\r\n--AaB03x\r\n" + binary.repeated(300);

    QTest::newRow("near misses: AaB03x, one send")
        << QList<QByteArray>{"-AaB03x --AaB03 --aab03x AaB03x\r\n" + binary} << QByteArray() << 1
        << false;
    QTest::newRow("at the first bytes")
        << QList<QByteArray>{"--AaB03x\r\nContent-Disposition: form-data; name=\"filetype\""
                             "\r\n\r\nxml\r\n--AaB03x--\r\n" +
                             binary}
        << QByteArray() << 2 << false;
    QTest::newRow("at the last bytes")
        << QList<QByteArray>{binary + "\r\n--AaB03x"} << QByteArray() << 2 << false;
    QTest::newRow("across two pieces read")
        << QList<QByteArray>{across} << QByteArray() << 2 << true;
    QTest::newRow("a quoted example, Unix line ends")
        << QList<QByteArray>{"Content-type: multipart/form-data, boundary=AaB03x\n\n"
                             "--AaB03x\ncontent-disposition: form-data; name=\"field1\"\n\n"
                             "Joe Blow\n--AaB03x\ncontent-disposition: form-data; "
                             "name=\"pics\"; filename=\"file1.txt\"\nContent-Type: "
                             "text/plain\n\n ...contents of file1.txt...\n--AaB03x--\n"}
        << QByteArray() << 2 << false;
    QTest::newRow("the second document of a pair")
        << QList<QByteArray>{binary, "<Invoice/>\r\n--AaB03x\r\n"} << QByteArray() << 2 << false;
    QTest::newRow("in an in-memory file: known before sending, one send")
        << QList<QByteArray>{binary} << QByteArray("a\r\n--AaB03x\r\nb") << 1 << false;
}

// A document that holds the boundary reaches the server whole: a request that
// was under way when the boundary turned up in a file is broken off before its
// body is complete, and the one request that arrives whole carries a boundary
// found in no part, byte for byte as laid out and read back by an independent
// parser into exactly the parts that were added.
void TestCHTTP::boundaryInDocuments() {
    QFETCH(QList<QByteArray>, files);
    QFETCH(QByteArray, memory);
    QFETCH(int, sends);
    QFETCH(bool, straddles);

    const QStringList names{QStringLiteral("a.pdf"), QStringLiteral("a.xml")};
    CHTTP http(config());
    http.AddString(QStringLiteral("name"), QStringLiteral("a.pdf"));
    http.AddString(QStringLiteral("filetype"), QStringLiteral("ubl"));
    QList<ReadPart> added{{QStringLiteral("name"), {}, "a.pdf"},
                          {QStringLiteral("filetype"), {}, "ubl"}};
    for (qsizetype i = 0; i < files.size(); ++i) {
        http.AddFile(names[i], writeFile(names[i], files[i]));
        added.append({names[i], names[i], files[i]});
    }
    if (!memory.isEmpty()) {
        http.AddMemFile(QStringLiteral("m"), QString::fromLatin1(memory));
        added.append({QStringLiteral("m"), QStringLiteral("m"), memory});
    }
    QCOMPARE(http.Send(url()), QStringLiteral("OK"));

    // The body as laid out with a boundary, and where the first file that holds
    // "--AaB03x" holds it.
    qsizetype firstInFile = -1;
    const auto layout = [&](const QByteArray &boundary) {
        QByteArray body =
            textField("name", "a.pdf", boundary) + textField("filetype", "ubl", boundary);
        for (qsizetype i = 0; i < files.size(); ++i) {
            const QByteArray name = names[i].toLatin1();
            body += fileHead(name, name, "text/plain", boundary);
            if (firstInFile < 0 && files[i].contains("--AaB03x"))
                firstInFile = body.size() + files[i].indexOf("--AaB03x");
            body += files[i] + "\r\n";
        }
        if (!memory.isEmpty())
            body += fileHead("m", "m", "application/octet-stream", boundary) + memory + "\r\n";
        return body + "--" + boundary + "--";
    };
    const QByteArray planned = layout("AaB03x");

    m_sim.waitForRequests(sends, 10000); // one broken off is kept once its connection is gone
    const auto requests = m_sim.requests();
    QCOMPARE(requests.size(), sends);
    QList<CloudSim::Request> whole;
    for (const CloudSim::Request &request : requests) {
        if (request.bodyComplete) {
            whole.append(request);
            continue;
        }
        // Broken off: a start of the body with "AaB03x", ending before the boundary
        // in the file had gone out whole.
        QCOMPARE(request.header("Content-Type"),
                 QByteArray("multipart/form-data, boundary=AaB03x"));
        QVERIFY(request.bodySize < request.header("Content-Length").toLongLong());
        QVERIFY(planned.startsWith(request.body));
        QVERIFY2(firstInFile >= 0 && request.body.size() < firstInFile + 8,
                 qPrintable(QString::number(request.body.size())));
        if (straddles)
            QVERIFY2(request.body.size() > firstInFile,
                     qPrintable(QStringLiteral("%1 bytes went out, the boundary is at %2")
                                    .arg(request.body.size())
                                    .arg(firstInFile)));
    }
    QCOMPARE(whole.size(), 1);

    const QByteArray type = whole.first().header("Content-Type");
    const QByteArray lead = "multipart/form-data, boundary=";
    QVERIFY2(type.startsWith(lead), type.constData());
    const QByteArray boundary = type.mid(lead.size());
    const bool holdsDefault = firstInFile >= 0 || memory.contains("--AaB03x");
    if (holdsDefault) {
        static const QRegularExpression random(QStringLiteral("^[A-Za-z0-9]{32}$"));
        QVERIFY2(random.match(QString::fromLatin1(boundary)).hasMatch(), boundary.constData());
    } else {
        QCOMPARE(boundary, QByteArray("AaB03x"));
    }
    QCOMPARE(whole.first().body, layout(boundary));

    QString error;
    const QList<ReadPart> read = readBack(boundary, whole.first().body, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(read, added);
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
    // Only "OK" counts, so no more of a reply is read than a small bound.
    const qsizetype bound = CHTTP::kMaxReplyBytes;
    QTest::newRow("OK padded up to the bound")
        << QByteArray("OK") + QByteArray(bound - 2, ' ') << 200 << "OK";
    QTest::newRow("OK padded past the bound is no OK")
        << QByteArray("OK") + QByteArray(bound - 1, ' ') << 200 << QString::fromUtf8("OK…");
    QTest::newRow("long reply: its start, marked")
        << QByteArray(3 * bound, 'x') << 500 << QString(bound, QLatin1Char('x')) + QChar(0x2026);
}

void TestCHTTP::replyTrimmed() {
    QFETCH(QByteArray, reply);
    QFETCH(int, status);
    m_sim.setReply(QStringLiteral("/docs/upload.php"), {reply, status});
    CHTTP http(config());
    http.AddString(QStringLiteral("n"), QStringLiteral("v"));
    QTEST(http.Send(url()), "result");
    // A reply left unread does not spoil the next request.
    m_sim.resetReplies();
    QCOMPARE(http.Send(), QStringLiteral("OK"));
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
    CHTTP http(cfg);
    http.AddMemFile(QStringLiteral("m"), QStringLiteral("data"));
    // A transport failure: the transport's error number and a description that
    // names what failed, never the address (it carries the password).
    try {
        http.Send(target);
        QFAIL("the send did not fail");
    } catch (const HttpError &error) {
        QVERIFY2(error.code() > 0, qPrintable(QString::number(error.code())));
        QVERIFY(!error.description().isEmpty());
        QVERIFY2(!error.description().contains(QStringLiteral("Geheim")),
                 qPrintable(error.description()));
    }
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
    CHTTP http(config());
    http.AddFile(QStringLiteral("big.pdf"), path);
    bool failed = false;
    try {
        http.Send(url());
    } catch (const Error &error) {
        failed = true;
        QVERIFY(!dynamic_cast<const HttpError *>(&error)); // the file, not the transport
        QVERIFY2(error.description().contains(QStringLiteral("big.pdf")),
                 qPrintable(error.description()));
    }
    writer.join();
    QVERIFY(failed);
    // The server never got the whole body: it records the request once the
    // connection has gone.
    QVERIFY(m_sim.waitForRequests(1, 10000));
    const auto requests = m_sim.requests();
    QCOMPARE(requests.size(), 1);
    QVERIFY(!requests.first().bodyComplete);
    QFile::remove(path);
}

void TestCHTTP::filesThatCannotBeSent_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("companion"); // the bad file is the second of two

    QTest::newRow("missing") << "missing" << false;
    QTest::newRow("companion missing") << "missing" << true;
    QTest::newRow("hidden") << "hidden" << false;
    QTest::newRow("folder") << "folder" << false;
    QTest::newRow("link to a file") << "link" << false;
    QTest::newRow("companion is a link") << "link" << true;
    QTest::newRow("link to a folder") << "folder link" << false;
    QTest::newRow("FIFO") << "fifo" << false;
    QTest::newRow("unreadable") << "unreadable" << false;
}

// A file that cannot be opened as a plain file fails the whole send before
// anything goes out: no request, no empty part in its place, and a plain Error (not a transport
// failure) that names the file.
void TestCHTTP::filesThatCannotBeSent() {
    QFETCH(QString, kind);
    QFETCH(bool, companion);
    QTemporaryDir folder;
    const auto write = [&](const QString &name) {
        const QString path = folder.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write("abc") != 3)
            qFatal("cannot write %s", qPrintable(path));
        return path;
    };
    const QString target = write(QStringLiteral("secret.txt"));
    const QString good = write(QStringLiteral("a.pdf"));
    QString bad = folder.filePath(QStringLiteral("b.xml"));
    if (kind == QLatin1String("hidden")) {
        bad = write(QStringLiteral(".b.xml"));
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(bad));
    } else if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(target, bad));
    } else if (kind == QLatin1String("folder link")) {
        QVERIFY(QFile::link(folder.path(), bad));
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(bad).constData(), 0600), 0);
    } else if (kind == QLatin1String("unreadable")) {
        if (geteuid() == 0)
            QSKIP("permissions do not stop root");
        bad = write(QStringLiteral("b.xml"));
        QVERIFY(QFile::setPermissions(bad, QFileDevice::WriteOwner));
    }

    CHTTP http(config());
    http.AddString(QStringLiteral("name"), QStringLiteral("a.pdf"));
    if (companion)
        http.AddFile(QStringLiteral("a.pdf"), good);
    http.AddFile(QStringLiteral("b.xml"), bad);
    try {
        http.Send(url());
        QFAIL("the send did not fail");
    } catch (const HttpError &error) {
        QFAIL(qPrintable(QStringLiteral("a transport failure: ") + error.description()));
    } catch (const Error &error) {
        const QString shown = QDir::toNativeSeparators(bad);
        QVERIFY2(error.description().contains(shown), qPrintable(error.description()));
    }
    QVERIFY(m_sim.requests().isEmpty());
}

void TestCHTTP::clientCertificate() {
    CloudSim::Options options;
    options.requireClientCert = true;
    CloudSim sim(options);
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    CloudConfig cfg = config();
    cfg.caFile = sim.caFile();

    CHTTP with(cfg);
    with.setClientCertificate(sim.clientCertFile());
    QCOMPARE(with.Send(sim.baseUrl() + QStringLiteral("/docs/upload.php")), QStringLiteral("OK"));
    const auto requests = sim.requests();
    QCOMPARE(requests.size(), 1);
    QVERIFY2(requests.first().clientCert.contains("CN=tolvane-client"),
             requests.first().clientCert.constData());

    CHTTP without(cfg);
    QVERIFY_THROWS_EXCEPTION(HttpError,
                             without.Send(sim.baseUrl() + QStringLiteral("/docs/upload.php")));
}

QTEST_GUILESS_MAIN(TestCHTTP)
#include "tst_chttp.moc"
