#pragma once

#include "card/Pcsc.h"
#include "core/Reporter.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QTimer>

namespace tolvane {

// The program's whole link to the card reader: one resource-manager context,
// opened once at start-up, and the name of one reader, chosen at the same moment.
// Nothing here talks to the user: every outcome is a return value or a field.
class CardLink {
public:
    // tmrCheckCard is the poll timer; it may be set later (setPollTimer) or stay
    // null, in which case it counts as disabled.
    explicit CardLink(Reporter &reporter, QTimer *tmrCheckCard = nullptr);
    ~CardLink();
    CardLink(const CardLink &) = delete;
    CardLink &operator=(const CardLink &) = delete;

    void setPollTimer(QTimer *tmrCheckCard) { m_tmrCheckCard = tmrCheckCard; }

    // Opens the context and chooses the first reader of the default group. True
    // when a reader was chosen. Does nothing while the poll timer is enabled.
    bool SC_StartListening();
    // A new context, or 0 when the smart-card service cannot be reached.
    pcsc::ScHandle SC_PopulateHandle();
    // True when a shared T=1 connection to the chosen reader's card can be made now.
    bool SC_CardPresent();
    // Stops the poll timer and releases the context. Always false.
    bool SC_StopListening();

    // 0: no context.
    pcsc::ScHandle CardContext = 0;
    // Empty: no reader chosen.
    QString ReaderName;
    // The connection of the latest connect; overwritten by every connect.
    pcsc::ScHandle CardHandle = 0;
    // Failed read attempts; outlives a single read.
    qint16 ReadRetries = 0;

    // The reader name as the platform takes it (the system's ANSI code page).
    QByteArray readerNameBytes() const;

private:
    Reporter &m_reporter;
    QPointer<QTimer> m_tmrCheckCard;
};

// The first name of a reader multi-string of at most `length` characters (the
// characters before its first NUL), without leading and trailing spaces.
QString firstReaderName(const char *buffer, qsizetype length);

} // namespace tolvane
