#pragma once

#include "app/MainWindow.h"
#include "card/CardLink.h"
#include "card/CardReader.h"
#include "cloud/CloudApi.h"
#include "etos/EtosListener.h"
#include "pin/Outbox.h"
#include "poll/PollLoop.h"

namespace tolvane {

// The program's subsystems (card link and reader, poll loop, PIN payments with the
// outbox of unsent reports, catalogue bridge), made for one window and wired into
// its hooks. They reach the window only through its hooks, its poll timer, its
// settings and its reporter; the window outlives them.
class Subsystems {
public:
    explicit Subsystems(MainWindow &window);
    ~Subsystems();
    Subsystems(const Subsystems &) = delete;
    Subsystems &operator=(const Subsystems &) = delete;

private:
    // Sends the payment reports that wait in the outbox and are due.
    void deliverOutbox();

    MainWindow &m_window;
    SettingsSource m_settings;
    CloudApi m_cloud;
    CardLink m_link;
    CardReader m_reader;
    PollLoop m_poll;
    EtosListener m_etos;
    Outbox m_outbox;
};

} // namespace tolvane
