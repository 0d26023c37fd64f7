#pragma once

#include "card/Pcsc.h"
#include "card/ReaderList.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace tolvane {

// The program's whole link to the card reader: one resource-manager context,
// opened at start-up, and the name of one reader, chosen at the same moment.
// Nothing here talks to the user: every outcome is a return value.
//
// The link outlives the smart-card service: a context that the service lost (it
// stopped or restarted) is given back and a new one opened, and a reader is
// chosen again when none is, or the chosen one has gone. The chosen reader stays
// chosen for as long as the service lists it; otherwise the first reader of the
// list is chosen.
class CardLink {
public:
    CardLink() = default;
    ~CardLink();
    CardLink(const CardLink &) = delete;
    CardLink &operator=(const CardLink &) = delete;

    // Opens the context and chooses the first reader of the default group. True
    // when a reader was chosen. Does nothing while the poll loop runs
    // (pollTimerEnabled). A context opened earlier is given back first.
    bool SC_StartListening(bool pollTimerEnabled);
    // A new context, or 0 when the smart-card service cannot be reached.
    static pcsc::ScHandle SC_PopulateHandle();
    // True when a shared T=1 connection to the chosen reader's card can be made
    // now, and it is the card connected to before: a card taken out and put back
    // in (or another one), which moves the reader's count of card events, and a
    // restart of the service in between both count as that card gone.
    bool SC_CardPresent();
    // After SC_CardPresent said no: a card answered, only not the one connected to
    // before (swapped, or the service restarted in between).
    bool cardSwapped() const { return m_swapped; }
    // Releases the context. Always false.
    bool SC_StopListening();
    // Keeps the link standing: a new context when there is none or the service
    // lost the one there was, and a reader chosen when none is or the chosen one
    // has gone. True when a reader is chosen. Cheap while nothing went wrong.
    bool SC_RenewLink();

    bool hasContext() const { return m_CardContext != 0; }
    // Empty: no reader chosen.
    const QString &readerName() const { return m_ReaderName; }

    // The card exchange of one read attempt, on the chosen reader: connect in
    // shared mode with T=1, transmit, disconnect leaving the card. Each returns
    // the platform's result code (0 success). A connect that finds the context
    // lost with the service opens a new one and connects once more.
    qint32 connectCard(quint32 *activeProtocol);
    qint32 transmit(quint32 protocol, const quint8 *command, quint32 commandLength,
                    quint8 *response, quint32 *receiveLength);
    qint32 disconnectCard();

    // Failed read attempts on the card in the reader; counted until a read reaches
    // its output stage, and started again when another card (or the same one put
    // back in) is connected to.
    qint16 readRetries() const { return m_ReadRetries; }
    void countFailedAttempt();
    void resetReadRetries() { m_ReadRetries = 0; }

private:
    // Which card a connection reached: the context it went through and the
    // reader's count of card insertions and removals just before it (none when the
    // service did not say).
    struct CardMark {
        quint32 context = 0;
        std::optional<quint32> events;
        bool sameCard(const CardMark &other) const;
    };

    // The reader name as the platform takes it (the system's ANSI code page).
    QByteArray readerNameBytes() const;
    qint32 connectOnce(quint32 *activeProtocol);
    std::optional<quint32> readerEvents();
    // Takes note of a platform result: the context lost, or the reader gone.
    void note(qint32 result);
    bool renewContext();
    void chooseReader();

    pcsc::ScHandle m_CardContext = 0; // 0: no context
    QString m_ReaderName;             // empty: no reader chosen
    pcsc::ScHandle m_CardHandle = 0;  // the connection of the latest connect
    qint16 m_ReadRetries = 0;

    quint32 m_contextCount = 0;           // contexts opened so far
    bool m_contextLost = false;           // the service no longer knows m_CardContext
    bool m_readerGone = false;            // the chosen reader is no longer attached
    QString m_formerReader;               // chosen before it went: chosen again when it returns
    std::optional<CardMark> m_card;       // the card of the latest connect
    std::optional<CardMark> m_failedCard; // the card of the latest failed attempt
    bool m_swapped = false;               // see cardSwapped()
};

} // namespace tolvane
