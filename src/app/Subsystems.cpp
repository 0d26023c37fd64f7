#include "app/MainWindow.h"

namespace tolvane {

// The place where the window creates the other subsystems (card reader, poll
// loop, PIN terminal, catalogue bridge) as its own members and fills the hooks
// that start-up and the poll timer call. Until a subsystem is wired here its hook
// stays empty and start-up skips it.
void MainWindow::wireSubsystems() {}

} // namespace tolvane
