#include "app/Subsystems.h"

#include "app/CashierWindow.h"
#include "app/Shell.h"
#include "cloud/LocalIP.h"
#include "core/Logging.h"
#include "etos/EtosListener.h"
#include "etos/EtosRequest.h"
#include "pin/DoPin.h"
#include "pin/PinTerminal.h"
#include "poll/PollLoop.h"

#include <cstdlib>
#include <optional>

namespace tolvane {

namespace {

// The closing request gets this long to connect and to answer.
constexpr long kClosingLimitMs = 3000;

RecordSender recordSender(const CloudApi &cloud) {
    return [&cloud](const Settings &settings, const QString &record) {
        cloud.cardRecord(Account::from(settings), record);
    };
}

// The roots that come with the program, those of [Advanced] CscaFolder and the
// list of CrlFile, read at the first card.
CardAuthenticator::TrustSource cardTrust(const Advanced &advanced) {
    return [cscaFolder = advanced.cscaFolder, crlFile = advanced.crlFile](QStringList *problems) {
        QStringList folders;
        const QString shipped = shippedRootFolder();
        if (shipped.isEmpty())
            *problems << QStringLiteral("De basiscertificaten die bij Tolvane horen zijn niet "
                                        "gevonden.");
        else
            folders << shipped;
        if (!cscaFolder.isEmpty())
            folders << cscaFolder;
        return loadCardTrust(folders, crlFile, problems);
    };
}

CardAuthenticationOptions cardAuthentication(const Advanced &advanced) {
    CardAuthenticationOptions options;
    options.rejectUnverified = advanced.rejectUnverifiedCards;
    return options;
}

CloudConfig abandonable(CloudConfig config, std::shared_ptr<std::atomic<bool>> abandon) {
    config.abandon = std::move(abandon);
    return config;
}

// Runs work on the thread of object and waits for it; a tolvane::Error thrown
// there is thrown here.
template <typename Work> void runOn(QObject &object, Work work) {
    std::optional<Error> failure;
    QMetaObject::invokeMethod(
        &object,
        [&] {
            try {
                work();
            } catch (const Error &error) {
                failure = error;
            }
        },
        Qt::BlockingQueuedConnection);
    if (failure)
        throw *failure;
}

// A thread for resident work, whose object goes with it when it ends.
void startThread(QThread &thread, const char *name, QObject *object) {
    thread.setObjectName(QString::fromLatin1(name));
    object->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, object, &QObject::deleteLater);
    thread.start();
}

} // namespace

Subsystems::Subsystems(Shell &shell)
    : m_shell(shell), m_settings(shell.settingsSource()), m_locale(QLocale::system()),
      m_cloud(abandonable(cloudConfig(shell.advanced()), m_abandon)),
      m_reader(m_link, shell.reporter(), m_settings, shell.advanced().cardFolder,
               recordSender(m_cloud), m_locale),
      m_watcher([this] { m_poll->requestTick(); }),
      m_authenticator(m_link, shell.reporter(), cardTrust(shell.advanced()),
                      cardAuthentication(shell.advanced())),
      m_outbox(shell.reporter()),
      m_poll(new PollLoop(shell.reporter(), m_settings, m_cloud, shell.advanced().cardFolder)),
      m_etos(new EtosListener(shell.reporter(), m_settings, shell.advanced(), m_cloud)) {
    m_reader.setCardCheck(&m_authenticator);
    m_poll->setCardOps(cardOpsFor(m_link, m_reader));
    m_poll->setWaitingDelivery([this] { deliverWaitingReports(); });
    // The tray shows whether documents reach the service; choosing cloud mode
    // starts a loop that stopped in remote-desktop mode without a reader.
    QObject::connect(m_poll, &PollLoop::serviceStateChanged, &shell.tray(),
                     &TrayIcon::setServiceState);
    QObject::connect(&shell, &Shell::settingsChanged, m_poll, &PollLoop::resume);
    startThread(m_workThread, "tolvane-work", m_poll);
    startThread(m_listenerThread, "tolvane-listener", m_etos);
    shell.setServices(this);
}

Subsystems::~Subsystems() {
    stop();
    m_shell.setServices(nullptr);
    if (m_workThread.isRunning() || m_listenerThread.isRunning()) {
        // The card link, the reader and the service client are still in use there:
        // the program ends without tearing them down.
        qCWarning(lcApp) << "work did not end in time; the program ends without it";
        std::_Exit(0);
    }
    m_link.SC_StopListening();
}

QString Subsystems::GetLocalIP() {
    return tolvane::GetLocalIP();
}

void Subsystems::DoPin(qint32 ID_Transaction, Currency curAmount) {
    // The cashier follows the payment in a window of its own, on this thread: the
    // payment lets the thread's events run while it waits for the terminal.
    CashierWindow cashier;
    PinServices services{m_settings, m_shell.reporter(),
                         m_cloud,    pinTerminalFactory(m_shell.advanced()),
                         &m_outbox,  m_locale};
    services.display = &cashier;
    tolvane::DoPin(ID_Transaction, curAmount, services);
}

void Subsystems::refusePin(qint32 ID_Transaction) {
    const PinServices services{m_settings, m_shell.reporter(),
                               m_cloud,    pinTerminalFactory(m_shell.advanced()),
                               &m_outbox,  m_locale};
    tolvane::refusePin(ID_Transaction, services);
}

void Subsystems::DoEtos(const QString &strChassis) {
    tolvane::DoEtos(strChassis, m_shell.reporter(), m_shell.advanced());
}

void Subsystems::deliverWaitingReports() {
    m_outbox.deliverDue(m_cloud, Account::from(m_settings()));
}

bool Subsystems::SC_StartListening() {
    bool chosen = false;
    runOn(*m_poll, [&] { chosen = m_link.SC_StartListening(m_poll->isRunning()); });
    return chosen;
}

void Subsystems::startEtosListener() {
    runOn(*m_etos, [&] { m_etos->start(); });
}

void Subsystems::startPollLoop() {
    QMetaObject::invokeMethod(m_poll, &PollLoop::start, Qt::QueuedConnection);
    m_watcher.start();
}

QString Subsystems::accountTest(const Settings &settings) {
    return m_cloud.accountTest(Account::from(settings), static_cast<int>(settings.pinTerminal));
}

void Subsystems::closing(const Settings &settings) {
    CloudConfig config = m_cloud.config();
    config.abandon.reset();
    config.connectTimeoutMs = kClosingLimitMs;
    config.stallTimeoutMs = kClosingLimitMs;
    CloudApi(config).closing(Account::from(settings));
}

void Subsystems::stop() {
    if (m_stopped)
        return;
    m_stopped = true;
    m_watcher.stop(); // before the poll loop it wakes goes
    m_abandon->store(true);
    m_workThread.quit();
    m_listenerThread.quit();
    m_workThread.wait(kStopWaitMs);
    m_listenerThread.wait(kStopWaitMs);
    qCDebug(lcApp) << "resident work stopped";
}

} // namespace tolvane
