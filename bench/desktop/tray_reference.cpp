// The least a Qt Widgets program does to show an icon in the tray: the reference
// for the program's start-up. Ends by itself after a minute.
#include <QApplication>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::darkBlue);
    QSystemTrayIcon icon{QIcon(pixmap)};
    icon.setToolTip(QStringLiteral("reference"));
    icon.show();
    QTimer::singleShot(60000, &app, &QCoreApplication::quit);
    return QApplication::exec();
}
