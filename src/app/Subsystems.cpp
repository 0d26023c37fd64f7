#include "app/Subsystems.h"

#include "core/Labels.h"
#include "etos/EtosRequest.h"
#include "pin/DoPin.h"
#include "pin/PinTerminal.h"

namespace tolvane {

Subsystems::Subsystems(MainWindow &window)
    : m_window(window), m_settings([&window] { return window.currentSettings(); }),
      m_cloud(cloudConfig(window.advanced())), m_link(window.reporter(), window.tmrCheckCard),
      m_reader(m_link, window.reporter(), m_settings, window.advanced().cardFolder, m_cloud),
      m_poll(window.reporter(), m_settings, m_cloud, window.advanced().cardFolder,
             window.tmrCheckCard),
      m_etos(window.reporter(), m_settings, window.advanced(), m_cloud),
      m_outbox(window.reporter()) {
    m_poll.setCardOps(cardOpsFor(m_link, m_reader));

    MainWindow::Hooks &hooks = window.hooks();
    hooks.DoPin = [this](qint32 id, Currency amount) {
        const PinServices services{m_settings, m_window.reporter(), m_cloud,
                                   pinTerminalFactory(m_window.advanced()), &m_outbox};
        DoPin(id, amount, services);
        return true;
    };
    hooks.DoEtos = [this](const QString &strChassis) {
        DoEtos(strChassis, m_window.reporter(), m_window.advanced());
    };
    hooks.SC_StartListening = [this] { return m_link.SC_StartListening(); };
    hooks.startEtosListener = [this] { m_etos.start(); };
    hooks.deliverOutbox = [this] { deliverOutbox(); };
    hooks.tmrCheckCard_Timer = [this] {
        // The timer stays off while reports go out, as for the rest of the tick.
        m_window.tmrCheckCard->stop();
        guarded(m_window.reporter(), labels::TmrCheckCardTimer, [&] { deliverOutbox(); });
        m_poll.tmrCheckCard_Timer();
    };
}

Subsystems::~Subsystems() {
    m_window.hooks() = {};
}

void Subsystems::deliverOutbox() {
    m_outbox.deliverDue(m_cloud, Account::from(m_settings()));
}

} // namespace tolvane
