#pragma once

#include <QString>

namespace tolvane {

// Registers the URL scheme applicationName (lower-cased: "tolvane:") for the
// current user so that opening such an address starts pathToExecute with the
// address as its one argument. On Windows: a URL protocol under
// HKEY_CURRENT_USER\Software\Classes\<scheme> whose open command is
// windowsOpenCommand(). On Linux: a desktop entry for
// x-scheme-handler/<scheme> in $XDG_DATA_HOME/applications, made the default in
// $XDG_CONFIG_HOME/mimeapps.list (other entries there are kept), and the
// program's icon in $XDG_DATA_HOME/icons. Writing the same registration again
// changes nothing. Failures to write are not reported: the program works on and
// an earlier registration, if any, stays in place. Start-up and the account test
// call it (AssociatePIN in the window's design).
void registerUrlScheme(const QString &PathToExecute, const QString &ApplicationName);

// The running program's path without its extension.
QString programPathWithoutExtension();

// The file name of the desktop entry for a scheme, e.g. "tolvane-url-handler.desktop".
QString urlHandlerDesktopFileName(const QString &applicationName);

// One argument of an Exec line in a desktop entry: quoted, with '"', '`', '$' and
// '\' escaped by a backslash, '%' doubled, and then the escapes of a string value
// applied (so a backslash in the path is written as four).
QString desktopExecArgument(const QString &argument);

// The open command of the scheme on Windows: the program's path (".exe" added
// when it has no such extension) and the address, each quoted as one argument:
// "C:\Program Files\Tolvane\tolvane.exe" "%1".
QString windowsOpenCommand(const QString &program);

} // namespace tolvane
