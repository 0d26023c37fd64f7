// A 2 GiB document goes out whole while the memory of the sending process does
// not grow with it; a reply of 50 MB is not taken into memory either.
#include "cloud/CHTTP.h"
#include "cloudsim/CloudSim.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace tolvane;

#if defined(__SANITIZE_ADDRESS__)
#define TOLVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVANE_ASAN 1
#endif
#endif
#ifdef TOLVANE_ASAN
// Freed memory waits in AddressSanitizer's quarantine (256 MiB by default), which
// would count as growth of this process.
extern "C" const char *__asan_default_options() {
    return "quarantine_size_mb=0";
}
#endif

namespace {

qint64 statusKiB(const QByteArray &field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Starts the peak resident size (VmHWM) again from the current size.
bool resetPeak() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

} // namespace

class TestLargeUpload : public QObject {
    Q_OBJECT

private slots:
    void twoGiBWithFlatMemory();
    void longReplyNotHeld();
};

void TestLargeUpload::twoGiBWithFlatMemory() {
    CloudSim sim;
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    CloudConfig config;
    config.caFile = sim.caFile();
    const QString url = sim.baseUrl() + QStringLiteral("/docs/upload.php?cdkey=k&serial=s");

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.pdf"));
    const qint64 size = qint64(2) << 30;
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(size)); // sparse: no disk space, reads as zeros
    }

    {
        // The first request loads the TLS libraries and certificates.
        CHTTP warmUp(config);
        QCOMPARE(warmUp.Send(url), QStringLiteral("OK"));
    }
    const qint64 before = statusKiB("VmRSS");
    if (!resetPeak())
        QSKIP("the peak resident size cannot be reset here");

    CHTTP http(config);
    http.AddFile(QStringLiteral("big.pdf"), path);
    QCOMPARE(http.Send(url), QStringLiteral("OK"));

    const qint64 growthKiB = statusKiB("VmHWM") - before;
    qInfo("peak resident size grew by %lld KiB while sending %lld MiB", growthKiB, size >> 20);
    QVERIFY2(growthKiB < 32 * 1024, qPrintable(QString::number(growthKiB)));

    const QByteArray head = "--AaB03x\r\nContent-Disposition: form-data; name=\"big.pdf\"; "
                            "filename=\"big.pdf\"\r\nContent-Type: text/plain\r\n"
                            "Content-Transfer-Encoding: binary\r\n\r\n";
    const QByteArray tail = "\r\n--AaB03x--";
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(head);
    const QByteArray zeros(1 << 20, '\0');
    for (qint64 done = 0; done < size; done += zeros.size())
        hash.addData(zeros);
    hash.addData(tail);

    const auto requests = sim.requests();
    QCOMPARE(requests.size(), 2);
    const CloudSim::Request &request = requests.last();
    QVERIFY(request.bodyComplete);
    QCOMPARE(request.bodySize, head.size() + size + tail.size());
    QCOMPARE(request.header("Content-Length"), QByteArray::number(request.bodySize));
    QCOMPARE(request.bodySha256, hash.result().toHex());
}

// Only "OK" counts, so a 50 MB reply is read no further than it takes to tell
// that it is something else.
void TestLargeUpload::longReplyNotHeld() {
    CloudSim sim;
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    CloudConfig config;
    config.caFile = sim.caFile();
    const QString url = sim.baseUrl() + QStringLiteral("/docs/upload.php?cdkey=k&serial=s");
    {
        CHTTP warmUp(config);
        QCOMPARE(warmUp.Send(url), QStringLiteral("OK"));
    }
    sim.setReply(QStringLiteral("/docs/upload.php"),
                 {QByteArray("OK") + QByteArray(50 << 20, ' '), 200});

    const qint64 before = statusKiB("VmRSS");
    if (!resetPeak())
        QSKIP("the peak resident size cannot be reset here");
    CHTTP http(config);
    http.AddString(QStringLiteral("name"), QStringLiteral("a.pdf"));
    const QString reply = http.Send(url);
    const qint64 growthKiB = statusKiB("VmHWM") - before;
    qInfo("peak resident size grew by %lld KiB for a reply of 50 MiB", growthKiB);

    QVERIFY(reply != QLatin1String("OK"));
    QVERIFY2(growthKiB < 8 * 1024, qPrintable(QString::number(growthKiB)));
}

QTEST_GUILESS_MAIN(TestLargeUpload)
#include "tst_largeupload.moc"
