/*
 * Builds the work thread's poll machinery from a Setup and wires it together. The reader gets the
 * authenticator as its card check, and the poll loop gets card operations over the link and
 * reader, plus a delivery step that sends the outbox's due reports. The reader watch asks the loop
 * for a tick. Settings are taken from the Setup's source at each use, so edits made elsewhere
 * reach the next tick.
 */
#include "app/PollWork.h"

#include "core/Logging.h"

namespace tolvane {

namespace {

// Holds cloud by reference: it is PollWork's own m_cloud, declared before m_reader, so it is
// destroyed after the reader that keeps this sender.
RecordSender recordSender(const CloudApi &cloud) {
    return [&cloud](const Settings &settings, const QString &record) {
        cloud.cardRecord(Account::from(settings), record);
    };
}

// The roots that come with the program, those of [Advanced] CscaFolder and the
// list of CrlFile, read at the first card.
CardAuthenticator::TrustSource cardTrust(const Advanced &advanced) {
    // The two paths are copied into the lambda, so the source needs nothing from Advanced later. A
    // missing shipped root only adds a problem, and loading goes on with the configured folder.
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

} // namespace

PollWork::PollWork(Setup setup)
    : m_setup(std::move(setup)), m_cloud(m_setup.cloud),
      m_authenticator(m_link, *m_setup.reporter, cardTrust(m_setup.advanced),
                      cardAuthentication(m_setup.advanced)),
      m_reader(m_link, *m_setup.reporter, m_setup.settings, m_setup.advanced.cardFolder,
               recordSender(m_cloud), m_setup.locale),
      m_outbox(*m_setup.reporter),
      m_poll(*m_setup.reporter, m_setup.settings, m_cloud, m_setup.advanced.cardFolder),
      m_watcher([this] { m_poll.requestTick(); }) {
    m_reader.setCardCheck(&m_authenticator);
    m_poll.setCardOps(cardOpsFor(m_link, m_reader));
    m_poll.setWaitingDelivery(
        [this] { m_outbox.deliverDue(m_cloud, Account::from(m_setup.settings())); });
    connect(&m_poll, &PollLoop::serviceStateChanged, this, &PollWork::serviceStateChanged);
}

PollWork::~PollWork() {
    m_watcher.stop(); // before the poll loop it wakes goes
    m_poll.stop();
    qCDebug(lcApp) << "poll loop stopped";
}

void PollWork::startListening() {
    // Passes whether the loop already runs.
    m_link.SC_StartListening(m_poll.isRunning());
}

void PollWork::startPollLoop() {
    m_poll.start();
    m_watcher.start();
}

void PollWork::resume() {
    m_poll.resume();
}

} // namespace tolvane
