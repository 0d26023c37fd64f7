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
    PollLoop(Reporter &reporter, SettingsSource settings, PollRequests requests,
             QString cardFolder);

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

    // True from the tick that read a card until the tick that finds it gone.
    bool CardRead() const { return m_CardRead; }

    // One tick.
    void tmrCheckCard_Timer();

private:
    QString readerName();
    void cardGone();
    void deleteCardFile(const QString &name);
    void followCard();

    Reporter &m_reporter;
    SettingsSource m_settings;
    PollRequests m_requests;
    QString m_cardFolder;
    CardOps m_card;
    FolderScan m_scan;
    QTimer m_tmrCheckCard;
    bool m_CardRead = false;
};

} // namespace tolvane
