#pragma once

#include <QString>

namespace tolvane {

class Shell;

// The five courses a start can take.
enum class Course {
    FirstStart, // nothing configured yet: the window is shown, the services run
    Command,    // a payment or catalogue command ran; the process ends now
    Resident,   // in the tray with the card reader, the listener and the poll loop
    Handover,   // this user's resident runs already and was asked to show its
                // window (or told of an unknown link); the process ends now
    Ended,      // the session ended during start-up and the close path ran
};

// The start-up sequence of every process: the workstation address, the settings
// into the window, the URL scheme, and then one of the courses. Each step that
// fails is reported under "Form frmMain_Form Form_Load" and start-up goes on. A
// resident's steps (card folder, card files, reader, listener, poll loop) stop
// where they are once the close path has run (the session may end while a box of
// a step is open): the course is then Ended. In the Command and Handover courses
// the caller ends the process without saving anything.
//
// Only one resident runs per user: a start that would be a second one (a start
// without a command, a first start, a start with an unknown tolvane: link) hands
// over to the running one instead. A tolvane: link that names no command is
// reported; with no resident running, the start then goes on as a resident and
// shows that box once its services run, so that the box holds up none of them.
Course Form_Load(Shell &shell, const QString &commandText);

} // namespace tolvane
