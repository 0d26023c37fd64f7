/*
 * Keeps one smart-card context and one chosen reader name, and recovers both when the service or
 * the reader goes away. Each platform result passes through note(), which only raises the
 * m_contextLost or m_readerGone flag. SC_RenewLink and connectCard act on those flags later, by
 * opening a new context or choosing a reader again. Each connect records a CardMark, made of the
 * context count and the reader's count of card events. SC_CardPresent and the failed-attempt
 * counter compare these marks to tell one card from another.
 */
#include "card/CardLink.h"

#include "core/Logging.h"
#include "core/Windows1252.h"

namespace tolvane {

namespace {
// The characters the reader list may take.
constexpr quint32 kReaderListRoom = 255;

// Formats a result as eight lowercase hex digits after a reinterpretation as unsigned, so -1 gives
// "0xffffffff".
QString resultText(qint32 result) {
    return QStringLiteral("0x%1").arg(static_cast<quint32>(result), 8, 16, QLatin1Char('0'));
}
} // namespace

CardLink::~CardLink() {
    SC_StopListening();
}

bool CardLink::CardMark::sameCard(const CardMark &other) const {
    // A missing event count on either side counts as the same card. So only a new context, or two
    // known counts that differ, marks another card.
    return context == other.context && (!events || !other.events || *events == *other.events);
}

QByteArray CardLink::readerNameBytes() const {
    return toWindows1252(m_ReaderName);
}

bool CardLink::SC_StartListening(bool pollTimerEnabled) {
    if (pollTimerEnabled)
        return false;

    // Gives back any earlier context, so a second start does not leave the first one open.
    SC_StopListening();
    m_CardContext = SC_PopulateHandle();
    if (m_CardContext == 0) {
        qCInfo(lcCard) << "no smart-card service";
        return false;
    }
    // Every opened context gets a new number; CardMark uses it to see that the service restarted
    // between two connects.
    ++m_contextCount;
    m_contextLost = false;

    QByteArray readers;
    if (listDefaultReaders(m_CardContext, kReaderListRoom, &readers) != 0) {
        qCInfo(lcCard) << "no card reader";
        return false;
    }

    m_ReaderName = firstReaderName(readers.constData(), readers.size());
    m_readerGone = false;
    qCInfo(lcCard).noquote() << "card reader:" << m_ReaderName;
    // False also when the listing parsed to no name.
    return !m_ReaderName.isEmpty();
}

pcsc::ScHandle CardLink::SC_PopulateHandle() {
    pcsc::ScHandle context = 0;
    if (pcsc::establishContext(pcsc::kScopeUser, &context) != 0)
        return 0;
    return context;
}

bool CardLink::SC_CardPresent() {
    // Copied first, because connectCard overwrites m_card.
    const std::optional<CardMark> before = m_card;
    m_swapped = false;
    quint32 protocol = 0;
    // A failed connect leaves m_swapped false, so cardSwapped() reports a swap only when a card
    // did answer.
    if (connectCard(&protocol) != 0)
        return false;
    disconnectCard();
    // On the very first call there is no earlier mark, so any card that answers counts as present.
    if (before && !before->sameCard(*m_card)) {
        qCDebug(lcCard) << "the card was taken out and a card put in";
        m_swapped = true;
        return false;
    }
    return true;
}

bool CardLink::SC_StopListening() {
    if (m_CardContext != 0) {
        pcsc::releaseContext(m_CardContext);
        m_CardContext = 0;
    }
    return false;
}

bool CardLink::SC_RenewLink() {
    // Looking at the reader list may be what shows the context lost.
    if (m_CardContext != 0 && !m_contextLost && (m_ReaderName.isEmpty() || m_readerGone))
        chooseReader();
    // This check runs after chooseReader, so a loss it has just noted is handled in the same call.
    // renewContext chooses a reader itself.
    if (m_CardContext == 0 || m_contextLost)
        renewContext();
    return !m_ReaderName.isEmpty();
}

void CardLink::note(qint32 result) {
    // Only classifies the result; success and every other code leave both flags as they are. Each
    // message is logged only when its flag first turns on, so a run of failures logs once.
    switch (result) {
    case pcsc::kNoService:
    case pcsc::kServiceStopped:
    case pcsc::kInvalidHandle:
    case pcsc::kCommError:
    case pcsc::kSystemCancelled:
        if (!m_contextLost)
            qCDebug(lcCard).noquote() << "context lost:" << resultText(result);
        m_contextLost = true;
        break;
    case pcsc::kUnknownReader:
    case pcsc::kReaderUnavailable:
    case pcsc::kNoReadersAvailable:
        if (!m_readerGone)
            qCDebug(lcCard).noquote() << "reader gone:" << resultText(result);
        m_readerGone = true;
        break;
    default:
        break;
    }
}

bool CardLink::renewContext() {
    // The service may still hold the old context (a false alarm): give it back.
    if (m_CardContext != 0)
        pcsc::releaseContext(m_CardContext);
    m_CardContext = SC_PopulateHandle();
    // Cleared even when reopening fails. The next SC_RenewLink still comes back here, because
    // m_CardContext is then 0.
    m_contextLost = false;
    if (m_CardContext == 0) {
        // Remembered so that chooseReader picks it again once a context lists it. An empty name
        // makes SC_RenewLink return false.
        if (!m_ReaderName.isEmpty())
            m_formerReader = m_ReaderName;
        m_ReaderName.clear();
        return false;
    }
    ++m_contextCount;
    qCDebug(lcCard) << "new context";
    chooseReader();
    return true;
}

void CardLink::chooseReader() {
    QByteArray readers;
    const qint32 result = listDefaultReaders(m_CardContext, kReaderListRoom, &readers);
    QStringList names;
    // When listing fails, names stays empty, so the chosen reader is given up below.
    if (result == 0)
        names = readerNames(readers.constData(), readers.size());
    else
        note(result);
    m_readerGone = false;
    // A reader still listed keeps its place, even when m_formerReader has come back. Example: "A"
    // goes and the list is {B, C}, so B is chosen and A remembered. A later list {A, B} keeps B.
    if (!m_ReaderName.isEmpty() && names.contains(m_ReaderName))
        return;
    if (!m_ReaderName.isEmpty())
        m_formerReader = m_ReaderName;
    // names.value(0) is an empty string for an empty list, which means no reader.
    m_ReaderName = names.contains(m_formerReader) ? m_formerReader : names.value(0);
    qCDebug(lcCard).noquote() << "reader" << (m_ReaderName.isEmpty() ? "none" : m_ReaderName);
}

std::optional<quint32> CardLink::readerEvents() {
    if (m_CardContext == 0 || m_ReaderName.isEmpty())
        return std::nullopt;
    QList<pcsc::ReaderState> states{{readerNameBytes()}};
    // Timeout 0 with a single state entry: an immediate snapshot of the chosen reader.
    const qint32 result = pcsc::getStatusChange(m_CardContext, 0, states);
    if (result != 0) {
        note(result);
        return std::nullopt;
    }
    if (states[0].eventState & (pcsc::kStateUnknown | pcsc::kStateUnavailable))
        return std::nullopt;
    // The high 16 bits of the event state are where the service keeps the reader's count of card
    // events.
    return states[0].eventState >> 16;
}

qint32 CardLink::connectOnce(quint32 *activeProtocol) {
    // Recorded before connecting, so m_card is replaced even when the connect then fails.
    m_card = CardMark{m_contextCount, readerEvents()};
    const qint32 result = pcsc::connect(m_CardContext, readerNameBytes(), pcsc::kShareShared,
                                        pcsc::kProtocolT1, &m_CardHandle, activeProtocol);
    note(result);
    // The failed attempts belong to their card until another one is connected.
    if (result == 0 && m_ReadRetries > 0 && m_failedCard && !m_failedCard->sameCard(*m_card)) {
        qCDebug(lcCard) << "another card: the failed attempts count from zero";
        m_ReadRetries = 0;
    }
    return result;
}

qint32 CardLink::connectCard(quint32 *activeProtocol) {
    qint32 result = connectOnce(activeProtocol);
    // The service was restarted since the last call: a new context, and once more.
    if (result != 0 && m_contextLost && renewContext())
        result = connectOnce(activeProtocol);
    return result;
}

qint32 CardLink::transmit(quint32 protocol, const quint8 *command, quint32 commandLength,
                          quint8 *response, quint32 *receiveLength) {
    const qint32 result =
        pcsc::transmit(m_CardHandle, protocol, command, commandLength, response, receiveLength);
    note(result);
    return result;
}

qint32 CardLink::disconnectCard() {
    return pcsc::disconnect(m_CardHandle, pcsc::kLeaveCard);
}

void CardLink::countFailedAttempt() {
    ++m_ReadRetries;
    // Binds the count to the card of the latest connect, which connectOnce compares against.
    m_failedCard = m_card;
}

} // namespace tolvane
