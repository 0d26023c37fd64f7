// Whether the resident program answers while its network work is busy, under
// tests/support/run-test --display --keyring.
//
// The probe: a catalogue message of a function that posts nothing (function 5)
// written to the program's article listener every 100 ms on one connection; each
// probe's time is from writing the message until the whole reply has arrived.
// Probes go out on a thread of their own, so nothing the benchmark does meanwhile
// delays them. The probe runs three times, against the same build/tolvane in
// cloud mode with a real pcscd, the virtual card and the cloud simulator:
//
//   idle     the reference: the linked folders empty, no card, the service answering;
//   drain    the invoices folder holds many small documents (200 bytes each) and the
//            program drains it into the simulator; the probe starts with the first
//            upload. A card is inserted and taken out again and again meanwhile;
//   silent   [Advanced] CloudUrl points at a server that accepts connections and
//            never answers (not even the TLS handshake), and a few documents wait
//            in the folder, so every upload hangs until its time-out.
//
// Also measured: a card's insertion until its `set` request has reached the
// simulator, during the drain against the same with the program idle.
//
//   bench-responsive [files] [drain-seconds] [silent-seconds] [idle-seconds] [cards]
//                    [--result]
//   (default 20000 120 60 30 10; drain-seconds 0: until the folder is empty)
// --result adds "result ..." lines for scripts.
#include "ProgramUnderTest.h"
#include "common/Measure.h"
#include "common/Workstation.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

using namespace tolvane;
using tolvane::bench::median;
using namespace tolvane::testing;

namespace {

// The program being measured: its last words go with a failure.
ProgramUnderTest *g_program = nullptr;

[[noreturn]] void fail(const QString &why) {
    if (g_program && QThread::currentThread() == qApp->thread()) {
        QCoreApplication::processEvents();
        const QStringList lines = g_program->stderrLines();
        for (const QString &line : lines.mid(std::max<qsizetype>(0, lines.size() - 20)))
            std::fprintf(stderr, "tolvane| %s\n", qPrintable(line));
    }
    bench::fail("bench-responsive", why);
}

constexpr int kProbeIntervalMs = 100;
// A probe without a reply for this long counts as lost.
constexpr int kLostAfterMs = 10000;

double msSince(const QElapsedTimer &clock) {
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

// The nearest-rank percentile of the values; 0 when there are none.
double percentile(QList<double> values, double p) {
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<qsizetype>(std::ceil(p / 100.0 * double(values.size())));
    return values[std::clamp<qsizetype>(rank - 1, 0, values.size() - 1)];
}

QByteArray probeMessage() {
    return "<?xml version=\"1.0\" encoding=\"windows-1252\"?><ETOSConnect><HEAD><REQUEST>"
           "<FUNCTION>5</FUNCTION></REQUEST></HEAD></ETOSConnect>";
}

// Lets the benchmark's own events run (the program's standard error, the silent
// server) for a while.
void pause(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Probes the listener every 100 ms on a thread of its own until stopped.
class Probe {
public:
    explicit Probe(quint16 port) : m_port(port) {
        m_thread = std::thread([this] { run(); });
        while (!m_connected.load() && !m_failed.load())
            QThread::msleep(5);
        if (m_failed.load())
            fail(QStringLiteral("the listener does not accept the probe"));
    }
    ~Probe() { stop(); }
    Probe(const Probe &) = delete;
    Probe &operator=(const Probe &) = delete;

    // Ends the probe; returns the reply times in milliseconds (lost ones as
    // kLostAfterMs) and the number lost.
    QList<double> stop() {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        return m_samples;
    }
    int lost() const { return m_lost; }

private:
    void run() {
        QTcpSocket socket;
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            socket.connectToHost(QHostAddress::LocalHost, m_port);
            if (socket.waitForConnected(1000))
                break;
            socket.abort();
            if (waited.elapsed() > 30000) {
                m_failed.store(true);
                return;
            }
            QThread::msleep(50);
        }
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_connected.store(true);
        const QByteArray message = probeMessage();
        QElapsedTimer schedule;
        schedule.start();
        qint64 next = 0;
        while (!m_stop.load()) {
            const qint64 wait = next - schedule.elapsed();
            if (wait > 0) {
                QThread::msleep(static_cast<unsigned long>(wait));
                continue;
            }
            QElapsedTimer clock;
            clock.start();
            socket.write(message);
            socket.waitForBytesWritten(kLostAfterMs);
            QByteArray reply;
            while (!reply.contains("</ETOSConnect>") && clock.elapsed() < kLostAfterMs &&
                   socket.state() == QAbstractSocket::ConnectedState) {
                if (socket.waitForReadyRead(100))
                    reply += socket.readAll();
            }
            if (reply.contains("</ETOSConnect>")) {
                if (!reply.contains("<ErrorCode>0</ErrorCode>"))
                    fail(QStringLiteral("reply %1").arg(QString::fromLatin1(reply)));
                m_samples << msSince(clock);
            } else {
                m_samples << kLostAfterMs;
                ++m_lost;
                if (socket.state() != QAbstractSocket::ConnectedState)
                    fail(QStringLiteral("the listener closed the probe's connection"));
            }
            // Every 100 ms; a late reply moves the next probe, it never makes two.
            next = std::max(next + kProbeIntervalMs, schedule.elapsed());
        }
    }

    quint16 m_port;
    std::thread m_thread;
    std::atomic<bool> m_connected = false;
    std::atomic<bool> m_failed = false;
    std::atomic<bool> m_stop = false;
    QList<double> m_samples;
    int m_lost = 0;
};

// The simulator's record, read as it grows: one JSON line per request, written
// when the request has been read.
class RecordTail {
public:
    explicit RecordTail(const QString &path) : m_path(path) {}

    // Reads what was added; returns how many new requests have a query starting
    // with queryStart, or are uploads when queryStart is empty.
    int take(const QByteArray &queryStart = {}) {
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        file.seek(m_offset);
        const QByteArray added = file.readAll();
        m_offset += added.size();
        m_partial += added;
        int matched = 0;
        qsizetype end;
        while ((end = m_partial.indexOf('\n')) >= 0) {
            const QByteArray line = m_partial.left(end);
            m_partial.remove(0, end + 1);
            if (line.contains("\"path\":\"/docs/upload.php\"")) {
                ++m_uploads;
                matched += queryStart.isEmpty() ? 1 : 0;
            } else if (!queryStart.isEmpty() && line.contains("\"query\":\"" + queryStart)) {
                ++matched;
            }
        }
        return matched;
    }
    int uploads() const { return m_uploads; }

private:
    QString m_path;
    qint64 m_offset = 0;
    QByteArray m_partial;
    int m_uploads = 0;
};

// Waits, checking every 2 ms, until the simulator has a new request whose query
// starts with queryStart; the milliseconds since clock started.
double waitForRequest(RecordTail &tail, const QByteArray &queryStart, const QElapsedTimer &clock,
                      int timeoutMs) {
    while (tail.take(queryStart) == 0) {
        if (clock.elapsed() > timeoutMs)
            fail(QStringLiteral("no %1 request").arg(QString::fromLatin1(queryStart)));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QThread::usleep(2000);
    }
    return msSince(clock);
}

// One card in and out: the milliseconds from the insert command to the end of
// its set request. The insertion comes at a random moment of the poll period.
double cardCycle(VirtualCardProcess &card, RecordTail &tail, QRandomGenerator &random) {
    pause(static_cast<int>(random.bounded(1000)));
    tail.take("action=set&");
    QElapsedTimer clock;
    clock.start();
    if (!card.command(QStringLiteral("insert")))
        fail(card.errorString());
    const double ms = waitForRequest(tail, "action=set&", clock, 60000);
    if (!card.command(QStringLiteral("remove")))
        fail(card.errorString());
    QElapsedTimer out;
    out.start();
    waitForRequest(tail, "action=clear&", out, 60000);
    return ms;
}

struct Figures {
    QList<double> ms;
    int lost = 0;
};

void row(const char *name, const Figures &figures, const Figures &reference) {
    const double p50 = percentile(figures.ms, 50);
    const double p99 = percentile(figures.ms, 99);
    std::printf("%-34s %6d %5d %9.2f ms %9.2f ms %9.2f ms", name,
                static_cast<int>(figures.ms.size()), figures.lost, p50, p99,
                figures.ms.isEmpty() ? 0.0
                                     : *std::max_element(figures.ms.begin(), figures.ms.end()));
    if (&figures != &reference)
        std::printf("  %6.2f %6.2f", p50 / percentile(reference.ms, 50),
                    p99 / percentile(reference.ms, 99));
    std::printf("\n");
}

void resultLine(const char *phase, const Figures &figures, const Figures &idle) {
    std::printf("result responsive phase=%s probes=%d lost=%d p50_ms=%.2f p99_ms=%.2f max_ms=%.2f "
                "idle_p50_ms=%.2f idle_p99_ms=%.2f\n",
                phase, static_cast<int>(figures.ms.size()), figures.lost,
                percentile(figures.ms, 50), percentile(figures.ms, 99),
                figures.ms.isEmpty() ? 0.0
                                     : *std::max_element(figures.ms.begin(), figures.ms.end()),
                percentile(idle.ms, 50), percentile(idle.ms, 99));
}

// A server that accepts connections and never says a word.
class SilentServer : public QObject {
public:
    SilentServer() {
        if (!m_server.listen(QHostAddress::LocalHost))
            fail(QStringLiteral("the silent server cannot listen"));
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                ++m_accepted;
            }
        });
    }
    QString url() const {
        return QStringLiteral("https://127.0.0.1:%1").arg(m_server.serverPort());
    }
    int accepted() const { return m_accepted; }

private:
    QTcpServer m_server;
    int m_accepted = 0;
};

void startProgram(ProgramUnderTest &program) {
    if (!program.start())
        fail(QStringLiteral("the program did not start"));
    if (!program.waitFor([&] { return !program.trayWindowId().isEmpty(); }, 30000))
        fail(QStringLiteral("the program shows no tray icon"));
}

// A message box the program logged: it must not show one while it is measured.
void checkNoBoxes(ProgramUnderTest &program) {
    QCoreApplication::processEvents();
    for (const QString &message : program.messages())
        if (message.startsWith(QLatin1String("information: ")) ||
            message.startsWith(QLatin1String("warning: ")) ||
            message.startsWith(QLatin1String("critical: ")))
            fail(QStringLiteral("the program showed a message: %1").arg(message));
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QStringList numbers = app.arguments().mid(1);
    const bool result = numbers.removeAll(QStringLiteral("--result")) > 0;
    const auto number = [&](int index, int fallback, int least) {
        return numbers.size() > index ? std::max(least, numbers[index].toInt()) : fallback;
    };
    const int files = number(0, 20000, 1);
    const int drainSeconds = number(1, 120, 0);
    const int silentSeconds = number(2, 60, 1);
    const int idleSeconds = number(3, 30, 1);
    const int cards = number(4, 10, 1);
    if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("TOLVANE_BINARY_DIR"))
        fail(QStringLiteral("run under tests/support/run-test --display --keyring with "
                            "TOLVANE_BINARY_DIR set to the build folder"));

    bench::Workstation station("bench-responsive");
    CloudSim &sim = station.sim;
    VirtualCardProcess &card = station.card;
    SilentServer silent;
    const QString &invoices = station.invoices();
    const QString &documents = station.documents();
    const quint16 listenPort = ProgramUnderTest::freePort();

    const auto configure = [&](ProgramUnderTest &program, const QString &serviceUrl) {
        program.setAutoDismiss(false); // no xdotool runs beside the measurement
        station.configure(program, serviceUrl);
        program.setAdvanced(QStringLiteral("EtosListenPort"), QString::number(listenPort));
    };
    RecordTail tail(sim.recordFile());
    QRandomGenerator random(20261213);

    // ---- idle: the reference ----
    auto program = std::make_unique<ProgramUnderTest>();
    configure(*program, sim.baseUrl());
    g_program = program.get();
    startProgram(*program);
    pause(2000); // start-up's own work
    Figures idle;
    {
        Probe probe(listenPort);
        pause(idleSeconds * 1000);
        idle.ms = probe.stop();
        idle.lost = probe.lost();
    }
    QList<double> idleCardMs;
    for (int i = 0; i < cards; ++i)
        idleCardMs << cardCycle(card, tail, random);
    checkNoBoxes(*program);

    // ---- drain ----
    for (int i = 0; i < files; ++i) {
        QFile file(QDir(invoices).filePath(QStringLiteral("bon-%1.txt").arg(i, 6, 10, QChar('0'))));
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(200, 'b')) != 200)
            fail(QStringLiteral("cannot write the documents"));
    }
    tail.take();
    const int uploadsBefore = tail.uploads();
    QElapsedTimer started;
    started.start();
    while (tail.uploads() == uploadsBefore) { // the drain has begun
        if (started.elapsed() > 120000)
            fail(QStringLiteral("the drain does not begin"));
        pause(10);
        tail.take();
    }
    Figures drain;
    QList<double> drainCardMs;
    QElapsedTimer drainClock;
    drainClock.start();
    const int firstUpload = tail.uploads() - 1;
    {
        Probe probe(listenPort);
        const auto drainGoesOn = [&] {
            tail.take();
            return drainSeconds > 0 ? drainClock.elapsed() < drainSeconds * 1000
                                    : tail.uploads() - uploadsBefore < files;
        };
        while (drainGoesOn())
            drainCardMs << cardCycle(card, tail, random);
        drain.ms = probe.stop();
        drain.lost = probe.lost();
    }
    tail.take();
    const double drainSecondsTaken = drainClock.elapsed() / 1000.0;
    const int drained = tail.uploads() - firstUpload;
    const qsizetype left = QDir(invoices).entryList(QDir::Files).size();
    checkNoBoxes(*program);
    program->stop();
    for (const QString &name : QDir(invoices).entryList(QDir::Files))
        QFile::remove(QDir(invoices).filePath(name));

    // ---- a service that accepts and never answers ----
    program = std::make_unique<ProgramUnderTest>();
    configure(*program, silent.url());
    g_program = program.get();
    for (int i = 0; i < 5; ++i) {
        QFile file(QDir(documents).filePath(QStringLiteral("wacht-%1.pdf").arg(i)));
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(200, 'w')) != 200)
            fail(QStringLiteral("cannot write the documents"));
    }
    startProgram(*program);
    started.restart();
    while (silent.accepted() == 0) { // an upload hangs
        if (started.elapsed() > 30000)
            fail(QStringLiteral("no upload reaches the silent server"));
        pause(10);
    }
    Figures hang;
    {
        Probe probe(listenPort);
        pause(silentSeconds * 1000);
        hang.ms = probe.stop();
        hang.lost = probe.lost();
    }
    const int hangingConnections = silent.accepted();
    program->stop();

    std::printf("catalogue message without a post (function 5) to its reply, one every %d ms\n",
                kProbeIntervalMs);
    std::printf("%-34s %6s %5s %12s %12s %12s  %6s %6s\n", "", "probes", "lost", "p50", "p99",
                "max", "p50 x", "p99 x");
    row("idle (reference)", idle, idle);
    row("drain", drain, idle);
    row("service silent", hang, idle);
    std::printf("drain: %d of %d files uploaded in %.1f s (%.0f files/s), %lld left; the probe "
                "ran from the first upload\n",
                drained, files, drainSecondsTaken, drained / drainSecondsTaken,
                static_cast<long long>(left));
    std::printf("service silent: %d connections accepted and never answered in %d s\n",
                hangingConnections, silentSeconds);
    std::printf("card insertion to the end of its set request: during the drain median %.1f ms "
                "(%d cards, min %.1f, max %.1f); idle median %.1f ms (%d cards); ratio %.2f\n",
                median(drainCardMs), static_cast<int>(drainCardMs.size()),
                *std::min_element(drainCardMs.begin(), drainCardMs.end()),
                *std::max_element(drainCardMs.begin(), drainCardMs.end()), median(idleCardMs),
                static_cast<int>(idleCardMs.size()), median(drainCardMs) / median(idleCardMs));
    if (result) {
        resultLine("idle", idle, idle);
        resultLine("drain", drain, idle);
        resultLine("silent", hang, idle);
        std::printf("result responsive-drain files=%d drained=%d seconds=%.1f\n", files, drained,
                    drainSecondsTaken);
        std::printf("result responsive-card drain_ms=%.1f idle_ms=%.1f cards=%d ratio=%.2f\n",
                    median(drainCardMs), median(idleCardMs), static_cast<int>(drainCardMs.size()),
                    median(drainCardMs) / median(idleCardMs));
    }
    return 0;
}
