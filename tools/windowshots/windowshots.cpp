// Saves pictures of the main window, as the system's fonts and scaling draw it,
// in its compact and its full layout:
//
//   tolvane-windowshots FOLDER SUFFIX   -> FOLDER/window-compact-SUFFIX.png,
//                                          FOLDER/window-full-SUFFIX.png
//
// Run it on a display of its own with QT_SCALE_FACTOR set as wanted
// (scripts/screenshots does that for 100 % and 200 %).
#include "app/MainWindow.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTimer>
#include <cstdio>

namespace {

bool save(tolvane::MainWindow &window, const QString &path) {
    window.show();
    window.raise();
    // Drawn once the window system has shown it.
    QEventLoop loop;
    QTimer::singleShot(500, &loop, &QEventLoop::quit);
    loop.exec();
    const QPixmap picture = window.grab();
    if (picture.isNull() || !picture.save(path, "PNG")) {
        std::fprintf(stderr, "windowshots: %s cannot be saved\n", qPrintable(path));
        return false;
    }
    std::printf("%s %dx%d\n", qPrintable(path), picture.width(), picture.height());
    return true;
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: tolvane-windowshots FOLDER SUFFIX\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString suffix = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(folder);

    tolvane::MainWindow compact;
    if (!save(compact, folder + "/window-compact-" + suffix + ".png"))
        return 1;

    tolvane::MainWindow full;
    full.selectConnection(tolvane::ConnectionMode::Cloud);
    full.setAccountKey(QStringLiteral("Qvr-12345"));
    full.setPassword(QStringLiteral("voorbeeld"));
    full.setLinkedFolder(0, QStringLiteral("/srv/garage/rekeningen"));
    full.setLinkedFolder(1, QStringLiteral("/srv/garage/documenten"));
    full.selectPinTerminal(2);
    full.setTerminalServer(QStringLiteral("192.168.1.20"));
    full.setTerminalPort(QStringLiteral("1864"));
    return save(full, folder + "/window-full-" + suffix + ".png") ? 0 : 1;
}
