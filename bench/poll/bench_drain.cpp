// The resident program emptying its linked folders into the cloud simulator,
// against curl sending the same files and fields to the same simulator, under
// tests/support/run-test --display --keyring.
//
// The program is build/tolvane in cloud mode with both folders linked, a real
// pcscd with the virtual reader (no card in it) and the simulator, which keeps
// every connection open for as many requests as come (both clients meet the same
// server) and neither keeps nor hashes bodies. Measured, alternating with curl:
//
//   drain    N files of 200 bytes dropped into the documents folder (each renamed
//            in from beside it), at a random moment of the program's poll period;
//            from the first one dropped until the simulator had the last upload.
//            Also the span from the first upload's head to the end of the last
//            upload, which leaves out the program's wait for a file to look the
//            same on two listings an interval apart, and the longest pause between
//            two uploads. Each drain runs against a service that answers at once
//            and against one that answers each upload after a service time (as a
//            service across the internet would), the simulator waiting that long.
//            Reference: one curl process uploading the same N files with the same
//            fields (name, filetype, the file as text/plain) and the same trusted
//            authorities, one address after another with --next, so it keeps one
//            connection and loads its trust store once; from curl's start until
//            the simulator had the last upload.
//   upload   one large document (default 200 MB), linked into the documents folder;
//            throughput over the request as the simulator saw it (from its head to
//            its last byte), and the program's peak resident size meanwhile
//            (VmHWM, reset just before the drop). Reference: curl -F with the same
//            file, fields and authorities (its peak from its own resource use).
//
//   bench-poll-drain [files ...] [--service MS,...] [--upload MB] [--rounds N] [--result]
//   (default 300 1000, --service 0,20, --upload 200, --rounds 3; --upload 0 leaves
//   the large document out). Medians of the rounds; --result adds "result ..."
//   lines for scripts.
#include "ProgramUnderTest.h"
#include "common/Measure.h"
#include "common/Workstation.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace tolvane;
using namespace tolvane::testing;
using tolvane::bench::median;

namespace {

ProgramUnderTest *g_program = nullptr;

[[noreturn]] void fail(const QString &why) {
    if (g_program) {
        QCoreApplication::processEvents();
        const QStringList lines = g_program->stderrLines();
        for (const QString &line : lines.mid(std::max<qsizetype>(0, lines.size() - 20)))
            std::fprintf(stderr, "tolvane| %s\n", qPrintable(line));
    }
    bench::fail("bench-poll-drain", why);
}

qint64 monotonicUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<qint64>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Lets the benchmark's own events run (the program's standard error) for a while,
// asleep in between: a benchmark that spun here would take a core from the
// program on a machine of two.
void pause(int ms) {
    QElapsedTimer clock;
    clock.start();
    do {
        QCoreApplication::processEvents();
        QThread::msleep(static_cast<unsigned long>(std::clamp<qint64>(ms - clock.elapsed(), 0, 5)));
    } while (clock.elapsed() < ms);
}

QString loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

// CPU seconds (user and system) a process has used so far, from /proc.
double processCpuSeconds(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = file.readAll();
    // After the command in parentheses: state is field 3, utime 14, stime 15.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return static_cast<double>(fields[11].toLongLong() + fields[12].toLongLong()) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A value in kB of /proc/PID/status ("VmHWM", "VmRSS").
qint64 statusKiB(qint64 pid, const char *key) {
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

// Sets the process's peak resident size back to its present size.
void resetPeak(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    if (!file.open(QIODevice::WriteOnly) || file.write("5") != 1)
        fail(QStringLiteral("cannot reset the program's peak resident size"));
}

double cpuSeconds(const rusage &usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Makes count files of 200 bytes in folder; their paths.
QStringList makeFiles(const QString &folder, const QString &prefix, int count) {
    QDir().mkpath(folder);
    const QByteArray content(200, 'x');
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        const QString path = QDir(folder).filePath(
            QStringLiteral("%1-%2.pdf").arg(prefix).arg(i, 6, 10, QLatin1Char('0')));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            fail(QStringLiteral("cannot write %1").arg(path));
        paths << path;
    }
    return paths;
}

// The form of an upload from the documents folder, as curl options.
QStringList curlForm(const QString &path) {
    const QString name = QFileInfo(path).fileName().toLower();
    return {QStringLiteral("name=%1").arg(name), QStringLiteral("filetype=unknown"),
            QStringLiteral("%1=@%2;type=text/plain").arg(name, path)};
}

// One curl process for all files, one address each after --next.
QString writeCurlConfig(const QString &configPath, const QString &url, const QString &bundle,
                        const QStringList &paths) {
    QFile config(configPath);
    if (!config.open(QIODevice::WriteOnly))
        fail(QStringLiteral("cannot write %1").arg(configPath));
    for (qsizetype i = 0; i < paths.size(); ++i) {
        QString block = QStringLiteral("url = \"%1\"\n").arg(url);
        for (const QString &field : curlForm(paths[i]))
            block += QStringLiteral("form = \"%1\"\n").arg(field);
        block += QStringLiteral("header = \"Expect:\"\ncacert = \"%1\"\noutput = \"/dev/null\"\n")
                     .arg(bundle);
        if (i + 1 < paths.size())
            block += QStringLiteral("next\n");
        config.write(block.toUtf8());
    }
    return configPath;
}

struct CurlRun {
    qint64 startedUs = 0;
    double cpuSeconds = 0;
    double peakMiB = 0;
};

// Runs curl with the arguments to its end.
CurlRun runCurl(const QString &curl, const QStringList &arguments) {
    QList<QByteArray> bytes{QFile::encodeName(curl)};
    for (const QString &argument : arguments)
        bytes << argument.toLocal8Bit();
    std::vector<char *> argv;
    for (QByteArray &argument : bytes)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    CurlRun run;
    run.startedUs = monotonicUs();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        fail(QStringLiteral("cannot start curl"));
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail(QStringLiteral("curl failed"));
    run.cpuSeconds = cpuSeconds(usage);
    run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return run;
}

// What the simulator saw of one client's uploads.
struct Seen {
    double seconds = 0;      // from the client's start (or the drop) to the last upload's end
    double spanSeconds = 0;  // from the first upload's head to the last upload's end
    double longestPause = 0; // seconds between the end of one upload and the head of the next
    qint64 bytes = 0;
};

Seen seen(CloudSim &sim, int uploads, qint64 startUs) {
    const QList<CloudSim::Request> requests = sim.requestsTo("/docs/upload.php");
    if (requests.size() != uploads)
        fail(QStringLiteral("%1 uploads instead of %2").arg(requests.size()).arg(uploads));
    Seen result;
    qint64 firstUs = requests.first().startedUs, lastUs = 0;
    for (const CloudSim::Request &request : requests) {
        if (!request.bodyComplete)
            fail(QStringLiteral("an upload's body did not arrive whole"));
        if (lastUs > 0)
            result.longestPause = std::max(result.longestPause,
                                           static_cast<double>(request.startedUs - lastUs) / 1e6);
        firstUs = std::min(firstUs, request.startedUs);
        lastUs = std::max(lastUs, request.receivedUs);
        result.bytes += request.bodySize;
    }
    result.seconds = static_cast<double>(lastUs - startUs) / 1e6;
    result.spanSeconds = static_cast<double>(lastUs - firstUs) / 1e6;
    return result;
}

// Waits, with the events running, until the simulator has count uploads and the
// documents folder is empty (the program deletes what the service accepted).
void waitForDrain(CloudSim &sim, const QString &documents, int count, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (QDir(documents).isEmpty(QDir::Files) && sim.waitForRequests(count, 0))
            return;
        if (clock.elapsed() > timeoutMs)
            fail(QStringLiteral("the program did not send the %1 files in time").arg(count));
        pause(20);
    }
}

struct Side {
    QList<double> seconds, spanSeconds, longestPause, cpuMsPerFile, peakMiB;
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool result = args.removeAll(QStringLiteral("--result")) > 0;
    int uploadMB = 200, rounds = 3;
    QList<int> counts, services{0, 20};
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--upload") && i + 1 < args.size()) {
            uploadMB = args[++i].toInt();
        } else if (args[i] == QLatin1String("--service") && i + 1 < args.size()) {
            services.clear();
            for (const QString &ms : args[++i].split(QLatin1Char(',')))
                services << std::max(0, ms.toInt());
        } else if (args[i] == QLatin1String("--rounds") && i + 1 < args.size())
            rounds = std::max(1, args[++i].toInt());
        else if (args[i].toInt() > 0)
            counts << args[i].toInt();
        else
            fail(QStringLiteral("usage: bench-poll-drain [files ...] [--service MS,...] "
                                "[--upload MB] [--rounds N] [--result]"));
    }
    if (counts.isEmpty())
        counts = {300, 1000};
    QList<std::pair<int, int>> drains; // service time, files
    for (const int service : services)
        for (const int count : counts)
            drains.append({service, count});
    if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("TOLVANE_BINARY_DIR"))
        fail(QStringLiteral("run under tests/support/run-test --display --keyring with "
                            "TOLVANE_BINARY_DIR set to the build folder"));
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty())
        fail(QStringLiteral("curl is needed"));
    const QString loadBefore = loadAverage();

    CloudSim::Options simOptions;
    simOptions.bodyLimit = 0;
    simOptions.hashBodies = false;
    simOptions.keepAlive = 0; // one connection carries every request
    bench::Workstation station("bench-poll-drain", bench::Workstation::Card::OutOfReader,
                               simOptions);
    CloudSim &sim = station.sim;
    const QString &documents = station.documents();
    const QString beside = station.filePath(QStringLiteral("beside")); // same file system
    QDir().mkpath(beside);

    // curl trusts what the program trusts: the system's authorities and CaFile.
    const QString bundle = station.filePath(QStringLiteral("bundle.pem"));
    {
        QFile system(QStringLiteral("/etc/ssl/certs/ca-certificates.crt"));
        QFile extra(sim.caFile());
        QFile out(bundle);
        if (!extra.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
            fail(QStringLiteral("cannot write the bundle"));
        if (system.open(QIODevice::ReadOnly))
            out.write(system.readAll() + '\n');
        out.write(extra.readAll());
    }
    const QString url = sim.baseUrl() + QStringLiteral("/docs/upload.php?cdkey=bench&serial=bench");

    ProgramUnderTest program;
    g_program = &program;
    program.setAutoDismiss(false);
    station.configure(program);
    if (!program.start())
        fail(QStringLiteral("the program did not start"));
    if (!program.waitFor([&] { return !program.trayWindowId().isEmpty(); }, 30000))
        fail(QStringLiteral("the program shows no tray icon"));
    pause(2000); // start-up's own work
    sim.clearRequests();
    const qint64 pid = program.pid();
    QRandomGenerator random(20261214);

    std::printf("load average before: %s\n", qPrintable(loadBefore));
    std::printf("%6s %7s  %-8s %9s %9s %9s %9s %9s %9s\n", "files", "service", "", "seconds",
                "files/s", "span s", "span f/s", "pause s", "CPU ms/f");
    int serial = 0;
    for (const auto &[service, count] : drains) {
        CloudSim::Reply reply;
        reply.delayMs = service;
        sim.setReply(QStringLiteral("/docs/upload.php"), reply);
        Side ours, theirs;
        for (int round = 0; round < rounds; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                const bool curlTurn = (turn == 0) == (round % 2 == 0);
                const QString prefix = QStringLiteral("d%1").arg(++serial);
                const QStringList paths = makeFiles(QDir(beside).filePath(prefix), prefix, count);
                sim.clearRequests();
                if (curlTurn) {
                    const QString config = writeCurlConfig(
                        station.filePath(QStringLiteral("curl.conf")), url, bundle, paths);
                    const CurlRun run =
                        runCurl(curl, {QStringLiteral("-sS"), QStringLiteral("--fail-with-body"),
                                       QStringLiteral("-K"), config});
                    const Seen s = seen(sim, count, run.startedUs);
                    theirs.seconds << s.seconds;
                    theirs.spanSeconds << s.spanSeconds;
                    theirs.longestPause << s.longestPause;
                    theirs.cpuMsPerFile << run.cpuSeconds * 1000 / count;
                } else {
                    // Dropped at a random moment of the program's poll period.
                    pause(static_cast<int>(random.bounded(1000)));
                    const double cpuBefore = processCpuSeconds(pid);
                    const qint64 dropUs = monotonicUs();
                    for (const QString &path : paths)
                        if (!QFile::rename(path,
                                           QDir(documents).filePath(QFileInfo(path).fileName())))
                            fail(QStringLiteral("cannot drop %1").arg(path));
                    waitForDrain(sim, documents, count, 300000);
                    const Seen s = seen(sim, count, dropUs);
                    ours.seconds << s.seconds;
                    ours.spanSeconds << s.spanSeconds;
                    ours.longestPause << s.longestPause;
                    ours.cpuMsPerFile << (processCpuSeconds(pid) - cpuBefore) * 1000 / count;
                }
            }
        }
        const double ratio = median(theirs.seconds) / median(ours.seconds);
        const double spanRatio = median(theirs.spanSeconds) / median(ours.spanSeconds);
        for (const auto &[name, side] : {std::pair{"program", &ours}, std::pair{"curl", &theirs}})
            std::printf("%6d %4d ms  %-8s %9.3f %9.0f %9.3f %9.0f %9.3f %9.2f\n", count, service,
                        name, median(side->seconds), count / median(side->seconds),
                        median(side->spanSeconds), count / median(side->spanSeconds),
                        *std::max_element(side->longestPause.cbegin(), side->longestPause.cend()),
                        median(side->cpuMsPerFile));
        std::printf("%6d %4d ms  files/s program / curl: %.2f from the drop, %.2f over the span "
                    "(medians of %d)\n",
                    count, service, ratio, spanRatio, rounds);
        if (result)
            std::printf("result drain files=%d service_ms=%d rounds=%d seconds=%.3f "
                        "curl_seconds=%.3f span_seconds=%.3f curl_span_seconds=%.3f "
                        "pause_s=%.3f cpu_ms_per_file=%.3f curl_cpu_ms_per_file=%.3f ratio=%.2f "
                        "span_ratio=%.2f\n",
                        count, service, rounds, median(ours.seconds), median(theirs.seconds),
                        median(ours.spanSeconds), median(theirs.spanSeconds),
                        *std::max_element(ours.longestPause.cbegin(), ours.longestPause.cend()),
                        median(ours.cpuMsPerFile), median(theirs.cpuMsPerFile), ratio, spanRatio);
    }
    sim.resetReplies();

    if (uploadMB > 0) {
        const qint64 size = qint64(uploadMB) * 1000 * 1000;
        const QString name = QStringLiteral("a%1mb.pdf").arg(uploadMB);
        const QString source = QDir(beside).filePath(name);
        {
            QFile file(source);
            if (!file.open(QIODevice::WriteOnly))
                fail(QStringLiteral("cannot write %1").arg(source));
            QByteArray block(1 << 20, Qt::Uninitialized);
            for (qint64 written = 0; written < size; written += block.size()) {
                random.fillRange(reinterpret_cast<quint32 *>(block.data()),
                                 block.size() / sizeof(quint32));
                file.write(block.constData(), std::min<qint64>(block.size(), size - written));
            }
        }
        const qint64 lifetimePeakKiB = statusKiB(pid, "VmHWM");
        Side ours, theirs;
        double uploadedBytes = 0;
        for (int round = 0; round < rounds; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                const bool curlTurn = (turn == 0) == (round % 2 == 0);
                sim.clearRequests();
                if (curlTurn) {
                    QStringList arguments{
                        QStringLiteral("-sS"),      QStringLiteral("--fail-with-body"),
                        QStringLiteral("-o"),       QStringLiteral("/dev/null"),
                        QStringLiteral("--cacert"), bundle,
                        QStringLiteral("-H"),       QStringLiteral("Expect:")};
                    for (const QString &field : curlForm(source))
                        arguments << QStringLiteral("-F") << field;
                    arguments << url;
                    const CurlRun run = runCurl(curl, arguments);
                    const Seen s = seen(sim, 1, run.startedUs);
                    theirs.seconds << s.seconds;
                    theirs.spanSeconds << s.spanSeconds;
                    theirs.peakMiB << run.peakMiB;
                    uploadedBytes = static_cast<double>(s.bytes);
                } else {
                    pause(static_cast<int>(random.bounded(1000)));
                    resetPeak(pid);
                    const qint64 dropUs = monotonicUs();
                    if (::link(QFile::encodeName(source).constData(),
                               QFile::encodeName(QDir(documents).filePath(name)).constData()) != 0)
                        fail(QStringLiteral("cannot drop %1").arg(name));
                    waitForDrain(sim, documents, 1, 300000);
                    const Seen s = seen(sim, 1, dropUs);
                    ours.seconds << s.seconds;
                    ours.spanSeconds << s.spanSeconds;
                    ours.peakMiB << static_cast<double>(statusKiB(pid, "VmHWM")) / 1024.0;
                }
            }
        }
        const double mbps = uploadedBytes / median(ours.spanSeconds) / 1e6;
        const double curlMbps = uploadedBytes / median(theirs.spanSeconds) / 1e6;
        const double peak = *std::max_element(ours.peakMiB.begin(), ours.peakMiB.end());
        const double curlPeak = *std::max_element(theirs.peakMiB.begin(), theirs.peakMiB.end());
        std::printf("one %d MB document: program %.1f MB/s over the request (%.2f s from the "
                    "drop), curl %.1f MB/s (%.2f s from its start); ratio %.2f (medians of %d)\n",
                    uploadMB, mbps, median(ours.seconds), curlMbps, median(theirs.seconds),
                    mbps / curlMbps, rounds);
        std::printf("peak resident size during the upload: program %.1f MB (%.1f MB before it, "
                    "over its life so far), curl %.1f MB\n",
                    peak, static_cast<double>(lifetimePeakKiB) / 1024.0, curlPeak);
        if (result)
            std::printf("result program-upload mb=%d rounds=%d mbps=%.1f curl_mbps=%.1f "
                        "ratio=%.2f seconds=%.3f curl_seconds=%.3f peak_mb=%.1f "
                        "curl_peak_mb=%.1f\n",
                        uploadMB, rounds, mbps, curlMbps, mbps / curlMbps, median(ours.seconds),
                        median(theirs.seconds), peak, curlPeak);
    }
    program.stop();
    g_program = nullptr;
    const QString loadAfter = loadAverage();
    std::printf("load average after: %s\n", qPrintable(loadAfter));
    if (result)
        std::printf("result drain-load before=%s after=%s\n",
                    qPrintable(loadBefore.section(QLatin1Char(' '), 0, 0)),
                    qPrintable(loadAfter.section(QLatin1Char(' '), 0, 0)));
    return 0;
}
