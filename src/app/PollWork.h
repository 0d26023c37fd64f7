#pragma once

#include "card/CardAuthenticator.h"
#include "card/CardLink.h"
#include "card/CardReader.h"
#include "card/ReaderWatcher.h"
#include "cloud/CloudApi.h"
#include "core/Reporter.h"
#include "core/Settings.h"
#include "pin/Outbox.h"
#include "poll/PollLoop.h"

#include <QLocale>
#include <QObject>
#include <memory>

namespace tolvane {

// The work of the work thread ("tolvane-work"): the poll loop and everything it
// works with, the card link, the card reader with its check (CardAuthenticator),
// the reader watch that asks the loop for a tick, the outbox of payment reports
// the ticks deliver, and a service client of its own. Made, used and destroyed on
// that thread only (OwnedThread); the user-interface thread reaches it through
// posted jobs, and it answers through serviceStateChanged (a queued signal) and
// the reporter (whose boxes it waits for, see MessageBoxReporter).
//
// It shares only what says how it is safe: the reporter (MessageBoxReporter:
// a mutex and atomics) and the settings (SettingsCell: a mutex), both held
// shared so that work left running at the program's end still finds them.
class PollWork : public QObject {
    Q_OBJECT
public:
    struct Setup {
        std::shared_ptr<Reporter> reporter;
        SettingsSource settings;
        Advanced advanced;
        CloudConfig cloud; // with the program's abandon flag
        QLocale locale;    // the system's, read once at start-up
    };

    explicit PollWork(Setup setup);
    ~PollWork() override;

    // Opens the card link and chooses the reader (SC_StartListening); the
    // outcome is logged.
    void startListening();
    // Starts the poll loop and the reader watch.
    void startPollLoop();
    // The settings changed: a loop stopped in remote-desktop mode goes on.
    void resume();

signals:
    void serviceStateChanged(bool reachable, qint64 unreachableSinceMs, int waitingDocuments);

private:
    Setup m_setup;
    CloudApi m_cloud;
    CardLink m_link;
    CardAuthenticator m_authenticator; // proves every card read genuine
    CardReader m_reader;
    Outbox m_outbox;
    PollLoop m_poll;
    ReaderWatcher m_watcher; // last: it stops before the loop it wakes goes
};

} // namespace tolvane
