/*
 * Builds the services one shell uses and runs them on three threads. Payment, catalogue and
 * closing calls run on the calling thread with their own cloud client and outbox. The work and
 * listener threads are made on first use, each building its worker from a Setup copied here, and
 * are reached only through posted jobs. Every copy of the cloud configuration shares the m_abandon
 * flag, so stop() ends the requests of every client at once before it quits both threads. After
 * stop() the start calls do nothing, while closing() still runs on a copy that ignores the flag.
 */
#include "app/Subsystems.h"

#include "app/CashierWindow.h"
#include "app/ListenerWork.h"
#include "app/OwnedThread.h"
#include "app/PollWork.h"
#include "app/Shell.h"
#include "cloud/LocalIP.h"
#include "core/Logging.h"
#include "etos/EtosRequest.h"
#include "pin/DoPin.h"
#include "pin/PinTerminal.h"

namespace tolvane {

namespace {

// The closing request gets this long to connect and to answer.
constexpr long kClosingLimitMs = 3000;

// Takes the configuration by value and attaches the shared flag; the constructor relies on
// m_abandon being declared before m_cloudConfig, and m_cloudConfig before m_cloud, or they would
// be read before they are made.
CloudConfig abandonable(CloudConfig config, std::shared_ptr<std::atomic<bool>> abandon) {
    config.abandon = std::move(abandon);
    return config;
}

// A job for the work of an owned thread, typed.
template <typename Work> OwnedThread::Job jobFor(void (Work::*call)()) {
    // The cast assumes the thread's object is a Work; each thread's factory below must make
    // exactly that type.
    return [call](QObject &work) { (static_cast<Work &>(work).*call)(); };
}

} // namespace

Subsystems::Subsystems(Shell &shell)
    : m_shell(shell), m_settings(shell.settingsSource()), m_locale(QLocale::system()),
      m_cloudConfig(abandonable(cloudConfig(shell.advanced()), m_abandon)), m_cloud(m_cloudConfig),
      m_outbox(shell.reporter()) {
    shell.setServices(this);
}

Subsystems::~Subsystems() {
    // Stopping first lets both threads end their work before the shell loses its services pointer.
    stop();
    m_shell.setServices(nullptr);
}

OwnedThread &Subsystems::workThread() {
    if (!m_work) {
        PollWork::Setup setup{m_shell.sharedReporter(), m_settings, m_shell.advanced(),
                              m_cloudConfig, m_locale};
        TrayIcon *tray = &m_shell.tray();
        // The Setup is moved into the factory, so the thread's worker builds from its own copy and
        // not from this object's members.
        m_work = std::make_unique<OwnedThread>(
            QStringLiteral("tolvane-work"), [setup = std::move(setup), tray] {
                auto work = std::make_unique<PollWork>(setup);
                // The tray shows whether documents reach the service.
                QObject::connect(work.get(), &PollWork::serviceStateChanged, tray,
                                 &TrayIcon::setServiceState, Qt::QueuedConnection);
                return std::unique_ptr<QObject>(std::move(work));
            });
        // Choosing cloud mode starts a loop that stopped in remote-desktop mode
        // without a reader.
        connect(&m_shell, &Shell::settingsChanged, this,
                [this] { m_work->post(jobFor(&PollWork::resume)); });
    }
    return *m_work;
}

OwnedThread &Subsystems::listenerThread() {
    if (!m_listener) {
        ListenerWork::Setup setup{m_shell.sharedReporter(), m_settings, m_shell.advanced(),
                                  m_cloudConfig};
        m_listener = std::make_unique<OwnedThread>(
            QStringLiteral("tolvane-listener"), [setup = std::move(setup)] {
                return std::unique_ptr<QObject>(std::make_unique<ListenerWork>(setup));
            });
    }
    return *m_listener;
}

QString Subsystems::GetLocalIP() {
    return tolvane::GetLocalIP();
}

void Subsystems::DoPin(qint32 ID_Transaction, Currency curAmount) {
    // The cashier follows the payment in a window of its own, on this thread: the
    // payment lets the thread's events run while it waits for the terminal.
    CashierWindow cashier;
    // The display points at the stack window, so it is valid only until DoPin returns.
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

void Subsystems::SC_StartListening() {
    // After stop() this neither makes a thread nor posts to one; the two starts below behave the
    // same way.
    if (!m_stopped)
        workThread().post(jobFor(&PollWork::startListening));
}

void Subsystems::startEtosListener() {
    if (!m_stopped)
        listenerThread().post(jobFor(&ListenerWork::start));
}

void Subsystems::startPollLoop() {
    if (!m_stopped)
        workThread().post(jobFor(&PollWork::startPollLoop));
}

QString Subsystems::accountTest(const Settings &settings) {
    // A client of the request's own, from the configuration that never changes.
    return CloudApi(m_cloudConfig)
        .accountTest(Account::from(settings), static_cast<int>(settings.pinTerminal));
}

void Subsystems::closing(const Settings &settings) {
    CloudConfig config = m_cloudConfig;
    // The flag is dropped so that the request still goes out after stop() has set it; the 3000 ms
    // limits keep it from holding up the exit.
    config.abandon.reset();
    config.connectTimeoutMs = kClosingLimitMs;
    config.stallTimeoutMs = kClosingLimitMs;
    CloudApi(config).closing(Account::from(settings));
}

void Subsystems::stop() {
    if (m_stopped)
        return;
    m_stopped = true;
    // Set first, so that requests already under way end and each thread can reach its quit.
    m_abandon->store(true);
    for (OwnedThread *thread : {m_work.get(), m_listener.get()})
        if (thread)
            thread->quit();
    // One deadline shared by both threads: the total wait is at most 5000 ms, not 5000 ms per
    // thread.
    const QDeadlineTimer deadline(kStopWaitMs);
    for (OwnedThread *thread : {m_work.get(), m_listener.get()})
        if (thread)
            thread->finish(deadline);
    qCDebug(lcApp) << "resident work stopped";
}

} // namespace tolvane
