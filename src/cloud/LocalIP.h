#pragma once

#include <QString>

namespace tolvane {

// The workstation's address as the service is told it: the first IPv4 address of
// the last network interface that is up, running and not the loopback. Empty
// when there is none.
QString GetLocalIP();

} // namespace tolvane
