#pragma once

#include <QString>

// Where the program finds and keeps its things on this platform. Each platform
// has its own file (Places_unix.cpp, Places_win.cpp); defaultCardFolder() is
// declared with the settings.
namespace tolvane {

// The serial device of COM port comPort (counted from 1): "COM3" on Windows,
// /dev/ttyS2 elsewhere.
QString serialDeviceName(int comPort);

// The folder that holds the log file's "Tolvane" folder: the user's local (not
// roaming) application data on Windows, $XDG_STATE_HOME elsewhere.
QString logBaseFolder();

} // namespace tolvane
