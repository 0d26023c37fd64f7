#pragma once

namespace tolvane {

class Shell;

// Ties the ends of a desktop session to the shell's close path, so that edited
// settings are saved and the service hears that the workstation left:
//
// - SIGTERM (what logind and systemd send at log-off and shutdown), SIGHUP and
//   SIGINT run the close path on the user-interface thread (a signal only wakes
//   it, through a socket pair);
// - the session manager's request to commit data saves the settings (the log-off
//   may still be cancelled);
// - the application quitting (the session manager's end, or any other way out of
//   the event loop) runs the close path unless it ran already.
//
// For the resident program only: a command process ends the way it always did.
void watchSessionEnd(Shell &shell);

} // namespace tolvane
