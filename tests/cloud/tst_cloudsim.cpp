// The cloud simulator fixture: what other tests rely on when they read back the
// requests they sent and steer the replies.
#include "cloudsim/CloudSim.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <QtTest>

using tolvane::CloudSim;

// Registering Reply as a metatype lets QTest carry it in a data column, which
// addColumn<CloudSim::Reply> and QFETCH in the replies test require.
Q_DECLARE_METATYPE(CloudSim::Reply)

namespace {

// Sends one POST over TLS to the simulator on loopback and checks the server certificate against
// the simulator's CA file. The returned Result is false when no response arrives, for example when
// the reply is dropped or the 10-second read timeout passes.
httplib::Result post(const CloudSim &sim, const std::string &target, const std::string &body,
                     const char *contentType) {
    httplib::SSLClient client("127.0.0.1", sim.port());
    client.set_ca_cert_path(sim.caFile().toStdString().c_str());
    client.enable_server_certificate_verification(true);
    client.set_read_timeout(10, 0);
    client.set_url_encode(false); // the target goes out exactly as given
    return client.Post(target, body, contentType);
}

} // namespace

class TestCloudSim : public QObject {
    Q_OBJECT

private slots:
    void recordsRawRequest_data();
    void recordsRawRequest();
    void replies_data();
    void replies();
    void largeBodyRecordedBySizeAndHash();
    void clearAndWait();
};

void TestCloudSim::recordsRawRequest_data() {
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    // The expected path and query are the target split at the '?'. The query stays exactly as
    // sent, so "a%26b" and "x+y" come back still encoded.
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("query");

    // The multipart body must stay raw even though the server library would
    // otherwise parse it itself.
    QTest::newRow("multipart, comma before boundary")
        << QByteArray("/docs/upload.php?cdkey=a%26b&serial=x+y")
        << QByteArray("multipart/form-data, boundary=AaB03x")
        << QByteArray("--AaB03x\r\nContent-Disposition: form-data; name=\"n\";\r\n\r\nv\r\n"
                      "--AaB03x--")
        << QByteArray("/docs/upload.php") << QByteArray("cdkey=a%26b&serial=x+y");
    // The explicit length of 10 keeps the embedded NUL and the bytes after it. Without it the
    // array would stop at \x00 and the body would be just "data=" (5 bytes).
    QTest::newRow("form, binary bytes")
        << QByteArray("/card.php?action=set&ip=10.0.0.1")
        << QByteArray("application/x-www-form-urlencoded")
        << QByteArray("data=\x00\xe9\xff\r\n", 10) << QByteArray("/card.php")
        << QByteArray("action=set&ip=10.0.0.1");
}

// Each row starts a fresh simulator, so the recorded list holds only this row's request. The test
// checks the default 200 "OK" reply, then compares every recorded field with the raw bytes that
// were sent.
void TestCloudSim::recordsRawRequest() {
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    CloudSim sim;
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));

    const auto result =
        post(sim, target.toStdString(), body.toStdString(), contentType.constData());
    QVERIFY(result);
    QCOMPARE(result->status, 200);
    QCOMPARE(QByteArray::fromStdString(result->body), QByteArray("OK"));

    const auto requests = sim.requests();
    QCOMPARE(requests.size(), 1);
    const CloudSim::Request &request = requests.first();
    QCOMPARE(request.method, QByteArray("POST"));
    QTEST(request.path, "path");
    QTEST(request.query, "query");
    QCOMPARE(request.target, target);
    QCOMPARE(request.header("content-type"), contentType);
    QCOMPARE(request.body, body);
    // These bodies are under the default limit, so they are kept whole. bodySize counts raw bytes,
    // for example 10 for the binary row.
    QVERIFY(request.bodyKept);
    QVERIFY(request.bodyComplete);
    QCOMPARE(request.bodySize, body.size());
}

void TestCloudSim::replies_data() {
    QTest::addColumn<CloudSim::Reply>("reply");
    QTest::addColumn<bool>("answered");

    // Only body and status are read back. Setting the last field to true makes the simulator drop
    // the request without answering, so the row expects no response.
    QTest::newRow("text and status") << CloudSim::Reply{" nee\r\n", 500, 0, false} << true;
    QTest::newRow("empty text") << CloudSim::Reply{"", 200, 0, false} << true;
    QTest::newRow("dropped") << CloudSim::Reply{"OK", 200, 0, true} << false;
}

void TestCloudSim::replies() {
    QFETCH(CloudSim::Reply, reply);
    QFETCH(bool, answered);
    CloudSim sim;
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    // The reply is bound to the path only. The "?action=set" query in the later POST still matches
    // "/card.php".
    sim.setReply(QStringLiteral("/card.php"), reply);

    const auto result = post(sim, "/card.php?action=set", "data=x", "text/plain");
    // Whether any response came back must match the row's expectation. Status and body are only
    // compared when a response exists.
    QCOMPARE(static_cast<bool>(result), answered);
    if (answered) {
        QCOMPARE(result->status, reply.status);
        QCOMPARE(QByteArray::fromStdString(result->body), reply.body);
    }
    // Other paths keep the default reply.
    const auto other = post(sim, "/docs/upload.php", "", "text/plain");
    QVERIFY(other);
    QCOMPARE(other->status, 200);
    QCOMPARE(QByteArray::fromStdString(other->body), QByteArray("OK"));
    // A dropped request is still recorded.
    QCOMPARE(sim.requests().size(), 2);
}

// A bodyLimit of 16 makes the 100-byte upload too large to keep. The simulator still records its
// size (100) and the hex SHA-256 of the full bytes, so tests can check large uploads without
// storing them.
void TestCloudSim::largeBodyRecordedBySizeAndHash() {
    CloudSim::Options options;
    options.bodyLimit = 16;
    CloudSim sim(options);
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const QByteArray body(100, 'x');
    QVERIFY(post(sim, "/docs/upload.php", body.toStdString(), "application/octet-stream"));

    const auto requests = sim.requests();
    QCOMPARE(requests.size(), 1);
    QVERIFY(!requests.first().bodyKept);
    QVERIFY(requests.first().body.isEmpty());
    QCOMPARE(requests.first().bodySize, 100);
    QCOMPARE(requests.first().bodySha256,
             QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
}

// Clearing restarts the count from zero. The short 100 ms wait for one request therefore fails,
// and the later POST to /b becomes the first recorded request.
void TestCloudSim::clearAndWait() {
    CloudSim sim;
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    QVERIFY(post(sim, "/a", "", "text/plain"));
    QVERIFY(sim.waitForRequests(1, 1000));
    sim.clearRequests();
    QVERIFY(sim.requests().isEmpty());
    QVERIFY(!sim.waitForRequests(1, 100));
    QVERIFY(post(sim, "/b", "", "text/plain"));
    QVERIFY(sim.waitForRequests(1, 1000));
    QCOMPARE(sim.requests().first().path, QByteArray("/b"));
}

// This runs the tests under a QCoreApplication, with no GUI needed.
QTEST_GUILESS_MAIN(TestCloudSim)
#include "tst_cloudsim.moc"
