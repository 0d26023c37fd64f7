#pragma once

#include "app/Services.h"
#include "card/CardLink.h"
#include "card/CardReader.h"
#include "cloud/CloudApi.h"
#include "etos/EtosListener.h"
#include "pin/Outbox.h"
#include "poll/PollLoop.h"

#include <QLocale>

namespace tolvane {

class Shell;

// The program's subsystems (card link and reader, poll loop, PIN payments with the
// outbox of unsent reports, catalogue bridge), composed for one shell: the one
// place of the application that talks to the cloud service. They reach the shell
// only through its settings and its reporter; the shell outlives them.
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
    void deliverWaitingReports() override;
    bool SC_StartListening() override;
    void startEtosListener() override;
    void startPollLoop() override;
    QString accountTest(const Settings &settings) override;
    void closing(const Settings &settings) override;

private:
    Shell &m_shell;
    SettingsSource m_settings;
    QLocale m_locale; // the system's, read once at start-up
    CloudApi m_cloud;
    CardLink m_link;
    CardReader m_reader;
    Outbox m_outbox;
    PollLoop m_poll;
    EtosListener m_etos;
};

} // namespace tolvane
