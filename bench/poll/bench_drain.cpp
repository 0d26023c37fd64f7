// Drains a linked folder of many small files into the cloud simulator through the
// real scan and upload, scans back to back, against curl uploading the same files
// with the same form fields from one process over one kept-alive connection; and
// prints how the drain grows with the number of files.
//   bench-poll-drain [small large] [--result]   (default 1000 10000)
// The small drain and curl run alternately, three times each (medians); the large
// drain runs once. --result adds "result drain ..." lines for scripts.
#include "cloud/CloudApi.h"
#include "cloudsim/CloudSim.h"
#include "poll/DocumentUpload.h"
#include "poll/FolderScan.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tuple>
#include <vector>

extern char **environ;

using namespace tolvane;

namespace {

class CountingReporter : public Reporter {
public:
    int reports = 0;

protected:
    void present(const QString &text, MessageIcon) override {
        ++reports;
        std::fprintf(stderr, "bench-poll-drain: %s\n", qPrintable(text));
    }
};

// Wall time and CPU time of one measured run.
struct Run {
    double seconds = 0;
    double cpuSeconds = 0;
};

double cpuSeconds(const rusage &usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ownCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return cpuSeconds(usage);
}

double seconds(const QElapsedTimer &clock) {
    return static_cast<double>(clock.nsecsElapsed()) / 1e9;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QStringList fill(const QString &folder, const QString &prefix, int count) {
    const QByteArray content(200, 'x');
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        const QString path = QDir(folder).filePath(
            QStringLiteral("%1-%2.pdf").arg(prefix).arg(i, 6, 10, QLatin1Char('0')));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return {};
        paths << path;
    }
    return paths;
}

// One curl process for all files, one address each after --next, so that curl
// keeps its connection and TLS session from one upload to the next. The fields
// are those of the upload: the lower-case name, the folder's file type, and the
// file under its name as text/plain.
bool writeCurlConfig(const QString &configPath, const QString &url, const QString &bundle,
                     const QStringList &paths) {
    QFile config(configPath);
    if (!config.open(QIODevice::WriteOnly))
        return false;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const QString name = QFileInfo(paths[i]).fileName().toLower();
        QString block = QStringLiteral("url = \"%1\"\n"
                                       "form = \"name=%2\"\n"
                                       "form = \"filetype=unknown\"\n"
                                       "form = \"%2=@%3;type=text/plain\"\n"
                                       "header = \"Expect:\"\n"
                                       "cacert = \"%4\"\n"
                                       "output = \"/dev/null\"\n")
                            .arg(url, name, paths[i], bundle);
        if (i + 1 < paths.size())
            block += QStringLiteral("next\n");
        if (config.write(block.toUtf8()) < 0)
            return false;
    }
    return true;
}

// Runs curl to its end; false when it could not run or failed.
bool runCurl(const QString &curl, const QString &configPath, Run &run) {
    const QByteArray program = QFile::encodeName(curl);
    const QByteArray config = QFile::encodeName(configPath);
    char *argv[] = {const_cast<char *>(program.constData()), const_cast<char *>("-sS"),
                    const_cast<char *>("--fail-with-body"),  const_cast<char *>("-K"),
                    const_cast<char *>(config.constData()),  nullptr};
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    if (posix_spawn(&pid, program.constData(), nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return false;
    run.seconds = seconds(clock);
    run.cpuSeconds = cpuSeconds(usage);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Scans back to back until the folder is empty, the first scan (which only
// sees the files) not counted. False when a scan uploads nothing while files
// remain, or anything is reported.
bool drain(const Uploader &upload, const SettingsSource &settings, const QString &folder,
           CountingReporter &reporter, Run &run) {
    int uploads = 0;
    FolderScan scan(reporter, [&](qint16 index, const QString &file, const QString &companion,
                                  bool outageShown) {
        ++uploads;
        return upload(index, file, companion, outageShown);
    });
    scan.scan(settings);
    const double cpuBefore = ownCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    while (!QDir(folder).isEmpty(QDir::Files | QDir::NoDotAndDotDot)) {
        const int before = uploads;
        scan.scan(settings);
        if (uploads == before || reporter.reports != 0)
            return false;
    }
    run.seconds = seconds(clock);
    run.cpuSeconds = ownCpuSeconds() - cpuBefore;
    return reporter.reports == 0;
}

QString systemBundle() {
    for (const QString &path : {QStringLiteral("/etc/ssl/certs/ca-certificates.crt"),
                                QStringLiteral("/etc/pki/tls/certs/ca-bundle.crt")})
        if (QFile::exists(path))
            return path;
    return {};
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    const bool result = args.removeAll(QStringLiteral("--result")) > 0;
    const int small = args.size() > 1 ? args[1].toInt() : 1000;
    const int large = args.size() > 2 ? args[2].toInt() : 10000;
    if (small <= 0 || large <= small) {
        std::fprintf(stderr, "usage: bench-poll-drain [small large] [--result]\n");
        return 2;
    }
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty()) {
        std::fprintf(stderr, "bench-poll-drain: curl is needed\n");
        return 2;
    }

    CloudSim sim;
    if (!sim.start()) {
        std::fprintf(stderr, "bench-poll-drain: %s\n", qPrintable(sim.errorString()));
        return 1;
    }
    CloudConfig config;
    config.baseUrl = sim.baseUrl();
    config.caFile = sim.caFile();
    CountingReporter reporter;
    Settings settings;
    settings.connection = ConnectionMode::Cloud;
    settings.accountKey = QStringLiteral("bench");
    settings.password = QStringLiteral("bench");
    const SettingsSource source = [&] { return settings; };
    const DocumentUpload upload(reporter, CloudApi(config), source);
    const Uploader uploader = [&](qint16 i, const QString &f, const QString &c, bool quiet) {
        return upload.UploadFile(i, f, c, quiet);
    };

    QTemporaryDir root;
    const QString folder = root.filePath(QStringLiteral("Documenten"));
    QDir().mkpath(folder);
    settings.linkedFolders = QStringList{QString(), folder};
    const QString url = CloudApi(config).url(documentAddress(Account::from(settings)));

    // curl trusts the same authorities as the program: the system's and the
    // simulator's, as one bundle.
    const QString bundle = root.filePath(QStringLiteral("bundle.pem"));
    {
        QFile system(systemBundle());
        QFile extra(sim.caFile());
        QFile out(bundle);
        if (!extra.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
            return 1;
        if (system.open(QIODevice::ReadOnly))
            out.write(system.readAll() + '\n');
        out.write(extra.readAll());
    }

    // The same files to curl and to the drain, alternating.
    std::vector<double> curlSeconds, curlCpu, drainSeconds, drainCpu;
    for (int round = 0; round < 3; ++round) {
        const QStringList paths = fill(folder, QStringLiteral("round%1").arg(round), small);
        const QString curlConfig = root.filePath(QStringLiteral("curl.conf"));
        Run run;
        if (paths.size() != small || !writeCurlConfig(curlConfig, url, bundle, paths) ||
            !runCurl(curl, curlConfig, run) || !sim.waitForRequests(small, 10000)) {
            std::fprintf(stderr, "bench-poll-drain: curl did not upload the files\n");
            return 1;
        }
        sim.clearRequests();
        curlSeconds.push_back(run.seconds);
        curlCpu.push_back(run.cpuSeconds);

        if (!drain(uploader, source, folder, reporter, run) || !sim.waitForRequests(small, 10000)) {
            std::fprintf(stderr, "bench-poll-drain: the drain did not empty the folder\n");
            return 1;
        }
        sim.clearRequests();
        drainSeconds.push_back(run.seconds);
        drainCpu.push_back(run.cpuSeconds);
    }
    const double curlTime = median(curlSeconds);
    const double curlCpuMs = median(curlCpu) * 1000 / small;
    const double smallTime = median(drainSeconds);
    const double smallCpuMs = median(drainCpu) * 1000 / small;
    std::printf("curl, one process, one kept-alive connection: %d files in %.2f s, %.0f files/s, "
                "%.2f CPU ms per file (median of 3)\n",
                small, curlTime, small / curlTime, curlCpuMs);

    Run largeRun;
    if (fill(folder, QStringLiteral("large"), large).size() != large ||
        !drain(uploader, source, folder, reporter, largeRun) ||
        !sim.waitForRequests(large, 30000)) {
        std::fprintf(stderr, "bench-poll-drain: the large drain did not empty the folder\n");
        return 1;
    }
    const double largeTime = largeRun.seconds;
    const double largeCpuMs = largeRun.cpuSeconds * 1000 / large;

    const double growth = (largeTime / large) / (smallTime / small);
    for (const auto &[count, time, cpuMs] :
         {std::tuple{small, smallTime, smallCpuMs}, std::tuple{large, largeTime, largeCpuMs}}) {
        const double ratio = (count / time) / (small / curlTime);
        std::printf("drain %5d files: %.2f s, %.0f files/s, %.2f CPU ms per file; files/s %.2fx "
                    "curl's%s\n",
                    count, time, count / time, cpuMs, ratio,
                    count == small ? " (median of 3)" : "");
        if (result)
            std::printf("result drain files=%d seconds=%.3f cpu_ms_per_file=%.3f curl_files=%d "
                        "curl_seconds=%.3f curl_cpu_ms_per_file=%.3f ratio=%.2f\n",
                        count, time, cpuMs, small, curlTime, curlCpuMs, ratio);
    }
    std::printf("growth from %d to %d files: %.2f the time per file (1.00 is linear)\n", small,
                large, growth);
    if (result)
        std::printf("result drain-growth small=%d large=%d small_ms_per_file=%.3f "
                    "large_ms_per_file=%.3f per_file=%.2f\n",
                    small, large, smallTime * 1000 / small, largeTime * 1000 / large, growth);
    return 0;
}
