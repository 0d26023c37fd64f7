#pragma once

#include "cloud/CloudApi.h"
#include "core/Reporter.h"
#include "core/Settings.h"
#include "etos/EtosListener.h"

#include <QObject>
#include <memory>

namespace tolvane {

// The work of the listener thread ("tolvane-listener"): the article listener with
// a service client of its own for its setarticles posts. Made, used and destroyed
// on that thread only (OwnedThread). Like PollWork it shares only the reporter and
// the settings, each held shared.
class ListenerWork : public QObject {
public:
    struct Setup {
        std::shared_ptr<Reporter> reporter;
        SettingsSource settings;
        Advanced advanced;
        CloudConfig cloud; // with the program's abandon flag
    };

    explicit ListenerWork(Setup setup);

    // Starts listening; a port that cannot be opened is reported under the
    // start-up label, as a step of start-up.
    void start();

private:
    Setup m_setup;
    CloudApi m_cloud;
    EtosListener m_listener;
};

} // namespace tolvane
