#pragma once

#include "app/Services.h"
#include "cloud/CloudApi.h"
#include "pin/Outbox.h"

#include <QLocale>
#include <QObject>
#include <atomic>
#include <memory>

namespace tolvane {

class OwnedThread;
class Shell;

// The program's subsystems, composed for one shell: the one place of the
// application that talks to the cloud service. They reach the shell only through
// its settings, its reporter and its tray; the shell outlives them.
//
// Who owns what, by thread:
// - the work thread ("tolvane-work"): PollWork, the poll loop with the card link,
//   the card reader and its check, the reader watch and the outbox its ticks
//   deliver (uploads, the card, its record and card-gone requests, payment
//   reports kept from earlier);
// - the listener thread ("tolvane-listener"): ListenerWork, the article listener
//   with its setarticles posts;
// - the user-interface thread: this object, with the commands of a command start
//   (the process does nothing else then) and their own outbox, and the closing
//   request.
// The resident threads are made at the first resident start, each with its own
// service client; they are reached only through posted jobs (OwnedThread), and
// answer through queued signals and the reporter, whose boxes appear on the
// user-interface thread one at a time while the work waits for each. The account
// test's reply comes on a thread of its own (see Services).
//
// Thread rule: made, called and destroyed on the user-interface thread, but for
// accountTest.
class Subsystems : public QObject, public Services {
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
    void SC_StartListening() override;
    void startEtosListener() override;
    void startPollLoop() override;
    QString accountTest(const Settings &settings) override;
    void closing(const Settings &settings) override;
    void stop() override;

    // How long stop() waits for the resident threads to end their work.
    static constexpr int kStopWaitMs = 5000;

private:
    OwnedThread &workThread();
    OwnedThread &listenerThread();

    Shell &m_shell;
    SettingsSource m_settings;
    QLocale m_locale; // the system's, read once at start-up
    // Set once, by stop(): every request of every thread's client ends at once.
    std::shared_ptr<std::atomic<bool>> m_abandon = std::make_shared<std::atomic<bool>>(false);
    const CloudConfig m_cloudConfig; // with m_abandon; read-only, so any thread may copy it
    CloudApi m_cloud;                // the commands' and the closing request's
    Outbox m_outbox;                 // the commands' payment reports
    std::unique_ptr<OwnedThread> m_work;
    std::unique_ptr<OwnedThread> m_listener;
    bool m_stopped = false;
};

} // namespace tolvane
