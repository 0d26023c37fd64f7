#pragma once

#include "app/Services.h"
#include "card/CardAuthenticator.h"
#include "card/CardLink.h"
#include "card/CardReader.h"
#include "card/ReaderWatcher.h"
#include "cloud/CloudApi.h"
#include "pin/Outbox.h"

#include <QLocale>
#include <QThread>
#include <atomic>
#include <memory>

namespace tolvane {

class EtosListener;
class PollLoop;
class Shell;

// The program's subsystems (card link and reader, poll loop, PIN payments with the
// outbox of unsent reports, catalogue bridge), composed for one shell: the one
// place of the application that talks to the cloud service. They reach the shell
// only through its settings and its reporter; the shell outlives them.
//
// The resident work runs off the user-interface thread, so that the window and the
// tray always answer: the poll loop (uploads, the card, its record and card-gone
// requests, payment reports kept from earlier) on one work thread, the article
// listener (with its setarticles posts) on another. Their message boxes still
// appear on the user-interface thread, one at a time, and the work waits for each.
// A reader watch on a thread of its own brings the poll loop's tick at once when
// a card goes in or out, a reader comes or goes, or the smart-card service
// returns.
// The commands of a command start run on the user-interface thread: the process
// does nothing else.
class Subsystems : public Services {
public:
    // Registers itself as the shell's services.
    explicit Subsystems(Shell &shell);
    ~Subsystems() override;
    Subsystems(const Subsystems &) = delete;
    Subsystems &operator=(const Subsystems &) = delete;

    QString GetLocalIP() override;
    void DoPin(qint32 ID_Transaction, Currency curAmount) override;
    void DoEtos(const QString &strChassis) override;
    void refusePin(qint32 ID_Transaction) override;
    void deliverWaitingReports() override;
    bool SC_StartListening() override;
    void startEtosListener() override;
    void startPollLoop() override;
    QString accountTest(const Settings &settings) override;
    void closing(const Settings &settings) override;
    void stop() override;

    // How long stop() waits for a thread to end its work.
    static constexpr int kStopWaitMs = 5000;

private:
    Shell &m_shell;
    SettingsSource m_settings;
    QLocale m_locale; // the system's, read once at start-up
    std::shared_ptr<std::atomic<bool>> m_abandon = std::make_shared<std::atomic<bool>>(false);
    CloudApi m_cloud;
    CardLink m_link;
    CardReader m_reader;
    ReaderWatcher m_watcher;
    CardAuthenticator m_authenticator; // proves every card read genuine
    Outbox m_outbox;
    QThread m_workThread;
    QThread m_listenerThread;
    PollLoop *m_poll;     // lives on m_workThread, deleted there when it ends
    EtosListener *m_etos; // lives on m_listenerThread, deleted there when it ends
    bool m_stopped = false;
};

} // namespace tolvane
