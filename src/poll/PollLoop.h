#pragma once

#include "card/CardLink.h"
#include "card/CardReader.h"
#include "cloud/CloudApi.h"
#include "core/Reporter.h"
#include "core/Settings.h"
#include "poll/FolderScan.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <functional>

namespace tolvane {

// The card operations the loop calls, as the card link provides them.
struct CardOps {
    // The chosen reader, once the link has been renewed where it had to be (a
    // context lost with the smart-card service, a reader gone); empty: no reader.
    std::function<QString()> readerName;
    std::function<bool()> SC_ReadCard; // false only when no card could be reached
    // The card that was read is still there: a shared connection to it can be made
    // now, and it has not been taken out and put back (or swapped) since.
    std::function<bool()> SC_CardPresent;
    // After SC_CardPresent said no: a card answered, only not the one read. May
    // be empty (never).
    std::function<bool()> cardSwapped;
};

// The operations of the program's card link and card reader.
CardOps cardOpsFor(CardLink &link, CardReader &reader);

// The requests the loop makes.
struct PollRequests {
    Uploader UploadFile;                           // one document, true when accepted
    std::function<void(const Account &)> cardGone; // throws tolvane::Error on failure
    // Sends what waits from earlier (payment reports), first thing in a tick; may
    // be empty. Throws tolvane::Error on failure.
    std::function<void()> deliverWaiting;
};

// The program's main loop: its timer, tmrCheckCard, ticks every 1000 ms once
// start-up has started the loop. Each tick delivers what waits, empties the linked
// folders (cloud mode only) and then follows the card in the reader. The loop
// alone starts, stops and reads its timer: a tick stops it first and starts it
// again at its end, so ticks never overlap.
//
// News from the reader (requestTick, from any thread) brings a tick at once, so a
// card is read the moment the smart-card service reports it. Such a tick follows
// the card; it delivers and scans the folders only when the timer's interval has
// passed since the last time and no drain is under way, so a document still has
// to look the same on two scans an interval apart. A tick asked for while one runs
// comes right after it.
//
// A tick whose folder scan left part of a listing (its time for uploads was up, or
// it gave way to a card) is followed at once by another through the event loop,
// after any tick that was asked for meanwhile: it goes on down the listing, and
// lists the folders and delivers again only when the interval has passed. So a
// drain goes on without pauses while the loop stays free between two ticks.
class PollLoop : public QObject {
    Q_OBJECT
public:
    // Wired to the service: documents through DocumentUpload, the card-gone request
    // through cloud. cardFolder holds Card_A.txt, Card_B.txt and Card_C.txt.
    PollLoop(Reporter &reporter, SettingsSource settings, const CloudApi &cloud,
             QString cardFolder);
    // sentRecordPath: where documents accepted but not deleted are remembered
    // (SentRecord); empty keeps them in memory only.
    // drainBudgetMs: how long a tick uploads from one folder (FolderScan).
    PollLoop(Reporter &reporter, SettingsSource settings, PollRequests requests, QString cardFolder,
             QString sentRecordPath = {}, qint64 drainBudgetMs = FolderScan::kDrainBudgetMs);

    // Until the card operations are set the loop behaves as without a reader.
    void setCardOps(CardOps card) { m_card = std::move(card); }
    // What each tick delivers first (PollRequests::deliverWaiting).
    void setWaitingDelivery(std::function<void()> deliver) {
        m_requests.deliverWaiting = std::move(deliver);
    }

    static constexpr int kIntervalMs = 1000;

    // Enables the timer: the first tick comes one interval later. From now on
    // requested ticks run, until stop().
    void start();
    void stop();
    // The timer is enabled.
    bool isRunning() const;
    // Starts the timer again when the loop, once started, stopped by itself (in
    // remote-desktop mode without a reader) and cloud mode is now chosen.
    void resume();

    // Asks for a tick as soon as the loop is free; safe from any thread. Requests
    // that come before it runs make one tick. Nothing happens before start() or
    // after stop().
    void requestTick();

    // True from the tick that read a card until the tick that finds it gone.
    bool CardRead() const { return m_CardRead; }

    // One tick.
    void tmrCheckCard_Timer();

signals:
    // Whether the document uploads reach the service; when they do not, since
    // when (ms since the epoch) and how many documents wait. Told when it changes.
    void serviceStateChanged(bool reachable, qint64 unreachableSinceMs, int waitingDocuments);

private:
    enum class Tick {
        Timer,     // the timer's
        Requested, // asked for by requestTick
        GoOn,      // the drain goes on
    };

    void tick(Tick kind);
    void requestedTick();
    // Queues a tick that goes on with the drain, unless one is queued.
    void goOnSoon();
    void goOnTick();
    QString readerName();
    void cardGone();
    // The card that was read is gone; readNext: another is in, read it at once.
    void cardTakenOut(bool readNext);
    void deleteCardFile(const QString &name);
    void followCard();
    void tellServiceState();

    struct ServiceState {
        bool reachable = true;
        qint64 unreachableSinceMs = 0;
        int waitingDocuments = 0;
        friend bool operator==(const ServiceState &, const ServiceState &) = default;
    };

    Reporter &m_reporter;
    SettingsSource m_settings;
    PollRequests m_requests;
    QString m_cardFolder;
    CardOps m_card;
    SentRecord m_sent;
    FolderScan m_scan;
    QTimer m_tmrCheckCard;
    bool m_CardRead = false;
    bool m_started = false;    // between start() and stop()
    bool m_ticking = false;    // a tick runs
    bool m_tickAfter = false;  // a tick was asked for while one ran
    bool m_goOnQueued = false; // a tick that goes on with the drain is on its way
    QDeadlineTimer m_scanDue;  // when a requested tick may deliver and scan again
    std::atomic<bool> m_tickRequested = false;
    ServiceState m_serviceState;
};

} // namespace tolvane
