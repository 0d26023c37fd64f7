#include "app/Command.h"
#include "app/MainWindow.h"
#include "app/Subsystems.h"

#include <QApplication>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    // The window may be hidden in the tray while message boxes come and go; the
    // program ends only through its window or its menu.
    QApplication::setQuitOnLastWindowClosed(false);

    tolvane::MainWindow window;
    tolvane::Subsystems subsystems(window);
    QApplication::setWindowIcon(window.windowIcon());
    const auto course = window.Form_Load(tolvane::commandText(QApplication::arguments()));
    if (course == tolvane::MainWindow::Course::Command)
        return 0;
    if (course == tolvane::MainWindow::Course::FirstStart)
        window.show();
    return QApplication::exec();
}
