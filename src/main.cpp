#include "app/SessionEnd.h"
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
    // program ends only through its window, its menu or the session's end.
    QApplication::setQuitOnLastWindowClosed(false);

    tolvane::Shell shell;
    tolvane::Subsystems subsystems(shell);
    QApplication::setWindowIcon(shell.window().windowIcon());
    // The resident's edits and its farewell to the service survive the session's
    // end, also while start-up still shows a message box.
    shell.setResidentHook([&shell] { tolvane::watchSessionEnd(shell); });
    const auto course = tolvane::Form_Load(shell, tolvane::commandText(QApplication::arguments()));
    if (course == tolvane::Course::Command || course == tolvane::Course::Handover ||
        course == tolvane::Course::Ended)
        return 0;
    if (course == tolvane::Course::FirstStart)
        shell.window().show();
    return QApplication::exec();
}
