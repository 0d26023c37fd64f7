#include "card/CardLink.h"

#include "core/Logging.h"
#include "core/Windows1252.h"

#include <array>

namespace tolvane {

namespace {
constexpr qsizetype kReaderListRoom = 255;
const char kDefaultReaders[] = "SCard$DefaultReaders";
} // namespace

CardLink::~CardLink() {
    SC_StopListening();
}

QString firstReaderName(const char *buffer, qsizetype length) {
    qsizetype end = 0;
    while (end < length && buffer[end] != '\0')
        ++end;
    return fromWindows1252(QByteArray(buffer, end)).trimmed();
}

QByteArray CardLink::readerNameBytes() const {
    return toWindows1252(m_ReaderName);
}

bool CardLink::SC_StartListening(bool pollTimerEnabled) {
    if (pollTimerEnabled)
        return false;

    SC_StopListening();
    m_CardContext = SC_PopulateHandle();
    if (m_CardContext == 0) {
        qCInfo(lcCard) << "no smart-card service";
        return false;
    }

    std::array<char, kReaderListRoom> buffer;
    buffer.fill(' ');
    quint32 length = kReaderListRoom;
    if (pcsc::listReaders(m_CardContext, kDefaultReaders, buffer.data(), &length) != 0) {
        qCInfo(lcCard) << "no card reader";
        return false;
    }

    m_ReaderName = firstReaderName(buffer.data(), kReaderListRoom);
    qCInfo(lcCard).noquote() << "card reader:" << m_ReaderName;
    return !m_ReaderName.isEmpty();
}

pcsc::ScHandle CardLink::SC_PopulateHandle() {
    pcsc::ScHandle context = 0;
    if (pcsc::establishContext(pcsc::kScopeUser, &context) != 0)
        return 0;
    return context;
}

bool CardLink::SC_CardPresent() {
    quint32 protocol = 0;
    if (connectCard(&protocol) != 0)
        return false;
    disconnectCard();
    return true;
}

bool CardLink::SC_StopListening() {
    if (m_CardContext != 0) {
        pcsc::releaseContext(m_CardContext);
        m_CardContext = 0;
    }
    return false;
}

qint32 CardLink::connectCard(quint32 *activeProtocol) {
    return pcsc::connect(m_CardContext, readerNameBytes(), pcsc::kShareShared, pcsc::kProtocolT1,
                         &m_CardHandle, activeProtocol);
}

qint32 CardLink::transmit(quint32 protocol, const quint8 *command, quint32 commandLength,
                          quint8 *response, quint32 *receiveLength) {
    return pcsc::transmit(m_CardHandle, protocol, command, commandLength, response, receiveLength);
}

qint32 CardLink::disconnectCard() {
    return pcsc::disconnect(m_CardHandle, pcsc::kLeaveCard);
}

} // namespace tolvane
