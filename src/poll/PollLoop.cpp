#include "poll/PollLoop.h"

#include "core/CardFiles.h"
#include "core/Labels.h"
#include "core/Logging.h"
#include "poll/DocumentUpload.h"

#include <QFileInfo>
#include <memory>
#include <utility>

namespace tolvane {

static_assert(FolderScan::kSettleMs == PollLoop::kIntervalMs,
              "a file settles over the interval between two listings");

namespace {

PollRequests serviceRequests(Reporter &reporter, const SettingsSource &settings,
                             const CloudApi &cloud) {
    // Copies: the loop keeps working whatever happens to the caller's objects.
    auto upload = std::make_shared<DocumentUpload>(reporter, cloud, settings);
    return {[upload](qint16 intIndex, const QString &strFilename, const QString &strFilename2,
                     bool outageShown) {
                return upload->UploadFile(intIndex, strFilename, strFilename2, outageShown);
            },
            [cloud](const Account &account) { cloud.cardGone(account); },
            {}};
}

} // namespace

PollLoop::PollLoop(Reporter &reporter, SettingsSource settings, const CloudApi &cloud,
                   QString cardFolder)
    : PollLoop(reporter, settings, serviceRequests(reporter, settings, cloud),
               std::move(cardFolder), SentRecord::defaultPath()) {}

PollLoop::PollLoop(Reporter &reporter, SettingsSource settings, PollRequests requests,
                   QString cardFolder, QString sentRecordPath, qint64 drainBudgetMs)
    : m_reporter(reporter), m_settings(std::move(settings)), m_requests(std::move(requests)),
      m_cardFolder(std::move(cardFolder)), m_sent(std::move(sentRecordPath)),
      m_scan(reporter, m_requests.UploadFile, drainBudgetMs, &m_sent), m_tmrCheckCard(this) {
    m_tmrCheckCard.setObjectName(QStringLiteral("tmrCheckCard"));
    m_tmrCheckCard.setInterval(kIntervalMs);
    connect(&m_tmrCheckCard, &QTimer::timeout, this, &PollLoop::tmrCheckCard_Timer);
    // News from the reader interrupts a long drain: the card is read next, and the
    // drain goes on where it stopped at the next tick.
    m_scan.setGiveWay([this] { return m_tickRequested.load(); });
}

void PollLoop::start() {
    m_started = true;
    m_tmrCheckCard.start();
}

void PollLoop::resume() {
    if (m_started && !m_ticking && !m_tmrCheckCard.isActive() && m_settings().cloudMode())
        m_tmrCheckCard.start();
}

void PollLoop::stop() {
    m_started = false;
    m_tmrCheckCard.stop();
}

void PollLoop::requestTick() {
    if (m_tickRequested.exchange(true))
        return; // one is on its way
    QMetaObject::invokeMethod(this, &PollLoop::requestedTick, Qt::QueuedConnection);
}

void PollLoop::requestedTick() {
    m_tickRequested = false;
    if (m_started)
        tick(Tick::Requested);
}

void PollLoop::goOnSoon() {
    if (std::exchange(m_goOnQueued, true))
        return;
    QMetaObject::invokeMethod(this, &PollLoop::goOnTick, Qt::QueuedConnection);
}

void PollLoop::goOnTick() {
    m_goOnQueued = false;
    if (!m_started)
        return;
    if (m_tickRequested.load()) {
        goOnSoon(); // the card first: its tick is on its way
        return;
    }
    tick(Tick::GoOn);
}

bool PollLoop::isRunning() const {
    return m_tmrCheckCard.isActive();
}

CardOps cardOpsFor(CardLink &link, CardReader &reader) {
    return {[&link] {
                link.SC_RenewLink();
                return link.readerName();
            },
            [&reader] { return reader.SC_ReadCard(); }, [&link] { return link.SC_CardPresent(); },
            [&link] { return link.cardSwapped(); }};
}

QString PollLoop::readerName() {
    QString name;
    if (m_card.readerName)
        guarded(m_reporter, labels::TmrCheckCardTimer, [&] { name = m_card.readerName(); });
    return name;
}

void PollLoop::cardGone() {
    if (!m_settings().cloudMode())
        return;
    guarded(m_reporter, labels::TmrCheckCardTimer,
            [&] { m_requests.cardGone(Account::from(m_settings())); });
}

void PollLoop::deleteCardFile(const QString &name) {
    guarded(m_reporter, labels::TmrCheckCardTimer,
            [&] { deleteFileIfExists(cardFilePath(m_cardFolder, name)); });
}

void PollLoop::tmrCheckCard_Timer() {
    tick(Tick::Timer);
}

void PollLoop::tick(Tick kind) {
    if (m_ticking) {
        // A drain left over goes on after the tick under way in any case.
        if (kind != Tick::GoOn)
            m_tickAfter = true;
        return;
    }
    m_ticking = true;
    // No other tick can start until this one has finished, even while a message box
    // or a request inside it is waiting.
    m_tmrCheckCard.stop();

    // A card's tick during a drain leaves the folders to the tick that goes on
    // with it, right after.
    const bool scanDue =
        kind == Tick::Timer || (m_scanDue.hasExpired() && (kind == Tick::GoOn || !m_scan.goesOn()));
    if (scanDue) {
        if (m_requests.deliverWaiting)
            guarded(m_reporter, labels::TmrCheckCardTimer, [&] { m_requests.deliverWaiting(); });

        if (m_settings().cloudMode())
            m_scan.scan(m_settings);
        else
            m_scan.forget(); // "seen on two successive ticks" starts again in cloud mode
        tellServiceState();
        m_scanDue.setRemainingTime(kIntervalMs);
    } else if (kind == Tick::GoOn && m_settings().cloudMode()) {
        m_scan.goOn(m_settings);
        tellServiceState();
    }

    if (readerName().isEmpty()) {
        // A card read in a reader that has gone has gone with it.
        if (m_CardRead)
            cardTakenOut(false);
        // Without a reader the remote-desktop loop waits for news of one.
        if (m_settings().cloudMode())
            m_tmrCheckCard.start();
    } else {
        followCard();
        m_tmrCheckCard.start();
    }

    m_ticking = false;
    if (std::exchange(m_tickAfter, false))
        requestTick();
    if (m_started && m_scan.goesOn() && m_settings().cloudMode())
        goOnSoon();
}

void PollLoop::cardTakenOut(bool readNext) {
    qCInfo(lcPoll) << "card taken out";
    for (const QString &name : cardFileNames())
        deleteCardFile(name);
    cardGone();
    m_CardRead = false;
    // A card swapped in between is read at once. A card that only went out waits
    // for news of the next: the service may not have seen it go yet, and a read
    // now would take the reader's stale word for a card that no longer answers.
    if (readNext)
        requestTick();
}

void PollLoop::tellServiceState() {
    const Outage &outage = m_scan.outage();
    const ServiceState state{!outage.active(), outage.sinceMs(),
                             outage.active() ? m_scan.waitingDocuments() : 0};
    if (state == m_serviceState)
        return;
    m_serviceState = state;
    qCDebug(lcPoll).noquote()
        << (state.reachable
                ? QStringLiteral("service reachable")
                : QStringLiteral("service unreachable, %1 waiting").arg(state.waitingDocuments));
    emit serviceStateChanged(state.reachable, state.unreachableSinceMs, state.waitingDocuments);
}

void PollLoop::followCard() {
    if (m_CardRead) {
        bool present = true; // a probe that fails unexpectedly leaves the card as it was
        guarded(m_reporter, labels::TmrCheckCardTimer, [&] { present = m_card.SC_CardPresent(); });
        if (!present) {
            bool swapped = false;
            if (m_card.cardSwapped)
                guarded(m_reporter, labels::TmrCheckCardTimer,
                        [&] { swapped = m_card.cardSwapped(); });
            cardTakenOut(swapped);
        }
        return;
    }

    bool read = false;
    guarded(m_reporter, labels::TmrCheckCardTimer, [&] { read = m_card.SC_ReadCard(); });
    if (read) {
        qCInfo(lcPoll) << "card read";
        m_CardRead = true;
        return;
    }
    // No card can be reached: card files still there belong to no card. The
    // card-gone request goes out only when Card_A.txt was found.
    const QStringList &names = cardFileNames();
    if (QFileInfo(cardFilePath(m_cardFolder, names[0])).isFile()) {
        deleteCardFile(names[0]);
        cardGone();
    }
    deleteCardFile(names[1]);
    deleteCardFile(names[2]);
}

} // namespace tolvane
