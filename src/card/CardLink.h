#pragma once

#include "card/Pcsc.h"

#include <QByteArray>
#include <QString>

namespace tolvane {

// The program's whole link to the card reader: one resource-manager context,
// opened at start-up, and the name of one reader, chosen at the same moment.
// Nothing here talks to the user: every outcome is a return value.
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
    // True when a shared T=1 connection to the chosen reader's card can be made now.
    bool SC_CardPresent();
    // Releases the context. Always false.
    bool SC_StopListening();

    bool hasContext() const { return m_CardContext != 0; }
    // Empty: no reader chosen.
    const QString &readerName() const { return m_ReaderName; }

    // The card exchange of one read attempt, on the chosen reader: connect in
    // shared mode with T=1, transmit, disconnect leaving the card. Each returns
    // the platform's result code (0 success).
    qint32 connectCard(quint32 *activeProtocol);
    qint32 transmit(quint32 protocol, const quint8 *command, quint32 commandLength,
                    quint8 *response, quint32 *receiveLength);
    qint32 disconnectCard();

    // Failed read attempts; they outlive a single read and are counted until a
    // read reaches its output stage.
    qint16 readRetries() const { return m_ReadRetries; }
    void countFailedAttempt() { ++m_ReadRetries; }
    void resetReadRetries() { m_ReadRetries = 0; }

private:
    // The reader name as the platform takes it (the system's ANSI code page).
    QByteArray readerNameBytes() const;

    pcsc::ScHandle m_CardContext = 0; // 0: no context
    QString m_ReaderName;             // empty: no reader chosen
    pcsc::ScHandle m_CardHandle = 0;  // the connection of the latest connect
    qint16 m_ReadRetries = 0;
};

// The first name of a reader multi-string of at most `length` characters (the
// characters before its first NUL), without leading and trailing spaces.
QString firstReaderName(const char *buffer, qsizetype length);

} // namespace tolvane
