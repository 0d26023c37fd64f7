// Uploads one file through CHTTP and prints the seconds the request took, for
// the upload benchmark script.
//   bench-upload URL CA-FILE FILE
#include "cloud/CHTTP.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cstdio>

using namespace tolvane;

// Adds the file's name, a filetype of "unknown" and the file itself to the request, then sends it
// to URL, trusting CA-FILE. Exits 2 on wrong arguments, and 1 when Send throws an Error or the
// reply is anything but "OK".
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: bench-upload URL CA-FILE FILE\n");
        return 2;
    }
    CloudConfig config;
    config.caFile = args[2];
    CHTTP http(config);
    const QString name = QFileInfo(args[3]).fileName();
    http.AddString(QStringLiteral("name"), name);
    http.AddString(QStringLiteral("filetype"), QStringLiteral("unknown"));
    http.AddFile(name, args[3]);
    // The clock starts after the fields are added, so the printed time covers only Send.
    QElapsedTimer clock;
    clock.start();
    QString reply;
    try {
        reply = http.Send(args[1]);
    } catch (const Error &error) {
        std::fprintf(stderr, "bench-upload: %s\n", qPrintable(error.description()));
        return 1;
    }
    // Nanoseconds over 1e9: 1234567890 ns prints as 1.234568.
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    if (reply != QLatin1String("OK")) {
        std::fprintf(stderr, "bench-upload: reply %s\n", qPrintable(reply));
        return 1;
    }
    std::printf("%.6f\n", seconds);
    return 0;
}
