// Drains a linked folder of many small files into the cloud simulator through the
// real scan and upload, and prints how the time grows with the number of files.
//   bench-poll-drain [small large] [--result]   (default 1000 10000)
// --result adds "result drain ..." lines for scripts.
#include "cloud/CloudApi.h"
#include "cloudsim/CloudSim.h"
#include "poll/DocumentUpload.h"
#include "poll/FolderScan.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace tolvane;

namespace {

class StderrReporter : public Reporter {
public:
    int reports = 0;

protected:
    void present(const QString &, MessageIcon) override { ++reports; }
};

bool fill(const QString &folder, int count) {
    const QByteArray content(200, 'x');
    for (int i = 0; i < count; ++i) {
        QFile file(QDir(folder).filePath(
            QStringLiteral("document-%1.pdf").arg(i, 6, 10, QLatin1Char('0'))));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return false;
    }
    return true;
}

double seconds(const QElapsedTimer &clock) {
    return static_cast<double>(clock.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    const bool result = args.removeAll(QStringLiteral("--result")) > 0;
    const int small = args.size() > 1 ? args[1].toInt() : 1000;
    const int large = args.size() > 2 ? args[2].toInt() : 10000;
    if (small <= 0 || large <= small) {
        std::fprintf(stderr, "usage: bench-poll-drain [small large]\n");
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
    StderrReporter reporter;
    Settings settings;
    settings.connection = ConnectionMode::Cloud;
    settings.accountKey = QStringLiteral("bench");
    settings.password = QStringLiteral("bench");
    DocumentUpload upload(reporter, CloudApi(config), [&] { return settings; });
    FolderScan scan(reporter, [&](qint16 i, const QString &f, const QString &c, bool quiet) {
        return upload.UploadFile(i, f, c, quiet);
    });

    QTemporaryDir root;
    const QString folder = root.filePath(QStringLiteral("Documenten"));
    QDir().mkpath(folder);
    settings.linkedFolders = QStringList{QString(), folder};

    // Reference: the same uploads one after another, without any scan.
    if (!fill(folder, small))
        return 1;
    QStringList paths;
    for (QDirIterator it(folder, QDir::Files); it.hasNext();)
        paths << it.next();
    QElapsedTimer clock;
    clock.start();
    for (const QString &path : paths)
        if (upload.UploadFile(1, path, QString()) != UploadOutcome::Accepted)
            return 1;
    const double reference = seconds(clock);
    sim.clearRequests();
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);

    std::printf("reference: %d direct uploads in %.2f s, %.0f files/s\n", small, reference,
                small / reference);
    double smallTime = 0;
    double largeTime = 0;
    for (const int count : {small, large}) {
        if (!fill(folder, count))
            return 1;
        // The cost of one listing of the full folder, as a fresh listing after every
        // upload would pay it again and again.
        clock.restart();
        int listed = 0;
        for (QDirIterator it(folder, QDir::Files); it.hasNext(); ++listed)
            it.nextFileInfo().lastModified();
        const double listing = seconds(clock);

        scan.scan([&] { return settings; }); // first sight: nothing is taken
        clock.restart();
        scan.scan([&] { return settings; });
        const double drain = seconds(clock);
        const int left = static_cast<int>(QDir(folder).entryList(QDir::Files).size());
        if (left != 0 || !sim.waitForRequests(count, 10000) || reporter.reports != 0) {
            std::fprintf(stderr, "bench-poll-drain: %d files left, %d reports\n", left,
                         reporter.reports);
            return 1;
        }
        sim.clearRequests();
        (count == small ? smallTime : largeTime) = drain;
        const double perFileRatio = (drain / count) / (reference / small);
        std::printf("drain %5d files: %.2f s, %.0f files/s, time per file %.2fx the reference\n",
                    count, drain, count / drain, perFileRatio);
        if (result)
            std::printf("result drain files=%d seconds=%.3f reference_seconds=%.3f "
                        "reference_files=%d per_file_ratio=%.2f\n",
                        count, drain, reference, small, perFileRatio);
        std::printf("  one listing of %d files: %.1f ms; a fresh listing after every upload "
                    "would add about %.1f s (%.2fx this drain)\n",
                    listed, listing * 1000, listing * count / 2, listing * count / 2 / drain);
    }
    const double files = static_cast<double>(large) / small;
    std::printf("growth from %d to %d files: time %.2fx for %.0fx the files, %.2f per file "
                "(1.00 is linear)\n",
                small, large, largeTime / smallTime, files, largeTime / smallTime / files);
    return 0;
}
