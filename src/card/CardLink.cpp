#include "card/CardLink.h"

#include "cloud/Windows1252.h"
#include "core/Labels.h"

#include <array>

namespace tolvane {

namespace {
constexpr qsizetype kReaderListRoom = 255;
const char kDefaultReaders[] = "SCard$DefaultReaders";
} // namespace

CardLink::CardLink(Reporter &reporter, QTimer *tmrCheckCard)
    : m_reporter(reporter), m_tmrCheckCard(tmrCheckCard) {}

CardLink::~CardLink() {
    // The context lives as long as the program; give it back when the link goes.
    if (CardContext != 0)
        pcsc::releaseContext(CardContext);
}

QString firstReaderName(const char *buffer, qsizetype length) {
    qsizetype end = 0;
    while (end < length && buffer[end] != '\0')
        ++end;
    return fromWindows1252(QByteArray(buffer, end)).trimmed();
}

QByteArray CardLink::readerNameBytes() const {
    return toWindows1252(ReaderName);
}

bool CardLink::SC_StartListening() {
    bool enabled = false;
    guarded(m_reporter, labels::ScStartListening,
            [&] { enabled = m_tmrCheckCard && m_tmrCheckCard->isActive(); });
    if (enabled)
        return false;

    CardContext = SC_PopulateHandle();
    if (CardContext == 0)
        return false;

    std::array<char, kReaderListRoom> buffer;
    buffer.fill(' ');
    quint32 length = kReaderListRoom;
    if (pcsc::listReaders(CardContext, kDefaultReaders, buffer.data(), &length) != 0)
        return false;

    ReaderName = firstReaderName(buffer.data(), kReaderListRoom);
    return !ReaderName.isEmpty();
}

pcsc::ScHandle CardLink::SC_PopulateHandle() {
    pcsc::ScHandle context = 0;
    if (pcsc::establishContext(pcsc::kScopeUser, &context) != 0)
        return 0;
    return context;
}

bool CardLink::SC_CardPresent() {
    quint32 protocol = 0;
    if (pcsc::connect(CardContext, readerNameBytes(), pcsc::kShareShared, pcsc::kProtocolT1,
                      &CardHandle, &protocol) != 0)
        return false;
    pcsc::disconnect(CardHandle, pcsc::kLeaveCard);
    return true;
}

bool CardLink::SC_StopListening() {
    guarded(m_reporter, labels::ScStopListening, [&] {
        if (m_tmrCheckCard)
            m_tmrCheckCard->stop();
    });
    if (CardContext != 0) {
        pcsc::releaseContext(CardContext);
        CardContext = 0;
    }
    return false;
}

} // namespace tolvane
