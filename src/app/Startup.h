#pragma once

#include <QString>

namespace tolvane {

class Shell;

// The three courses a start can take.
enum class Course {
    FirstStart, // nothing configured yet: the window is shown, the services run
    Command,    // a payment or catalogue command ran; the process ends now
    Resident,   // in the tray with the card reader, the listener and the poll loop
};

// The start-up sequence of every process: the workstation address, the settings
// into the window, the URL scheme, and then one of the courses. Each step that
// fails is reported under "Form frmMain_Form Form_Load" and start-up goes on. In
// the Command course the caller ends the process without saving anything.
Course Form_Load(Shell &shell, const QString &commandText);

} // namespace tolvane
