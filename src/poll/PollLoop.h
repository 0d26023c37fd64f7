#pragma once

#include "card/CardLink.h"
#include "card/CardReader.h"
#include "cloud/CloudApi.h"
#include "core/Reporter.h"
#include "core/Settings.h"
#include "poll/FolderScan.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

namespace tolvane {

// The card operations the loop calls, as the card link provides them.
struct CardOps {
    std::function<QString()> readerName;  // the chosen reader; empty: no reader
    std::function<bool()> SC_ReadCard;    // false only when no card could be reached
    std::function<bool()> SC_CardPresent; // a shared connection to the card can be made now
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
class PollLoop : public QObject {
    Q_OBJECT
public:
    // Wired to the service: documents through DocumentUpload, the card-gone request
    // through cloud. cardFolder holds Card_A.txt, Card_B.txt and Card_C.txt.
    PollLoop(Reporter &reporter, SettingsSource settings, const CloudApi &cloud,
             QString cardFolder);
    // sentRecordPath: where documents accepted but not deleted are remembered
    // (SentRecord); empty keeps them in memory only.
    PollLoop(Reporter &reporter, SettingsSource settings, PollRequests requests, QString cardFolder,
             QString sentRecordPath = {});

    // Until the card operations are set the loop behaves as without a reader.
    void setCardOps(CardOps card) { m_card = std::move(card); }
    // What each tick delivers first (PollRequests::deliverWaiting).
    void setWaitingDelivery(std::function<void()> deliver) {
        m_requests.deliverWaiting = std::move(deliver);
    }

    // Enables the timer: the first tick comes one interval later.
    void start();
    void stop();
    bool isRunning() const;
    // Starts the timer again when the loop, once started, stopped by itself (in
    // remote-desktop mode without a reader) and cloud mode is now chosen.
    void resume();

    // True from the tick that read a card until the tick that finds it gone.
    bool CardRead() const { return m_CardRead; }

    // One tick.
    void tmrCheckCard_Timer();

signals:
    // Whether the document uploads reach the service; when they do not, since
    // when (ms since the epoch) and how many documents wait. Told when it changes.
    void serviceStateChanged(bool reachable, qint64 unreachableSinceMs, int waitingDocuments);

private:
    QString readerName();
    void cardGone();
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
    bool m_started = false;
    bool m_ticking = false;
    ServiceState m_serviceState;
};

} // namespace tolvane
