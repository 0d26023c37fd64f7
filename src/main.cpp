#include "app/Shell.h"
#include "app/Startup.h"
#include "app/Subsystems.h"
#include "app/UrlCommand.h"
#include "core/Logging.h"

#include <QApplication>

int main(int argc, char **argv) {
    tolvane::installMessageHandler();
    QApplication app(argc, argv);
    // The window may be hidden in the tray while message boxes come and go; the
    // program ends only through its window or its menu.
    QApplication::setQuitOnLastWindowClosed(false);

    tolvane::Shell shell;
    tolvane::Subsystems subsystems(shell);
    QApplication::setWindowIcon(shell.window().windowIcon());
    const auto course = tolvane::Form_Load(shell, tolvane::commandText(QApplication::arguments()));
    if (course == tolvane::Course::Command)
        return 0;
    if (course == tolvane::Course::FirstStart)
        shell.window().show();
    return QApplication::exec();
}
