#include "app/Subsystems.h"

#include "app/Shell.h"
#include "cloud/LocalIP.h"
#include "etos/EtosRequest.h"
#include "pin/DoPin.h"
#include "pin/PinTerminal.h"

namespace tolvane {

namespace {

RecordSender recordSender(const CloudApi &cloud) {
    return [&cloud](const Settings &settings, const QString &record) {
        cloud.cardRecord(Account::from(settings), record);
    };
}

} // namespace

Subsystems::Subsystems(Shell &shell)
    : m_shell(shell), m_settings(shell.settingsSource()), m_locale(QLocale::system()),
      m_cloud(cloudConfig(shell.advanced())),
      m_reader(m_link, shell.reporter(), m_settings, shell.advanced().cardFolder,
               recordSender(m_cloud), m_locale),
      m_outbox(shell.reporter()),
      m_poll(shell.reporter(), m_settings, m_cloud, shell.advanced().cardFolder),
      m_etos(shell.reporter(), m_settings, shell.advanced(), m_cloud) {
    m_poll.setCardOps(cardOpsFor(m_link, m_reader));
    m_poll.setWaitingDelivery([this] { deliverWaitingReports(); });
    shell.setServices(this);
}

Subsystems::~Subsystems() {
    m_poll.stop();
    m_link.SC_StopListening();
    m_shell.setServices(nullptr);
}

QString Subsystems::GetLocalIP() {
    return tolvane::GetLocalIP();
}

void Subsystems::DoPin(qint32 ID_Transaction, Currency curAmount) {
    const PinServices services{m_settings, m_shell.reporter(),
                               m_cloud,    pinTerminalFactory(m_shell.advanced()),
                               &m_outbox,  m_locale};
    tolvane::DoPin(ID_Transaction, curAmount, services);
}

void Subsystems::DoEtos(const QString &strChassis) {
    tolvane::DoEtos(strChassis, m_shell.reporter(), m_shell.advanced());
}

void Subsystems::deliverWaitingReports() {
    m_outbox.deliverDue(m_cloud, Account::from(m_settings()));
}

bool Subsystems::SC_StartListening() {
    return m_link.SC_StartListening(m_poll.isRunning());
}

void Subsystems::startEtosListener() {
    m_etos.start();
}

void Subsystems::startPollLoop() {
    m_poll.start();
}

QString Subsystems::accountTest(const Settings &settings) {
    return m_cloud.accountTest(Account::from(settings), static_cast<int>(settings.pinTerminal));
}

void Subsystems::closing(const Settings &settings) {
    m_cloud.closing(Account::from(settings));
}

} // namespace tolvane
