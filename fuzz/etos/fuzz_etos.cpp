// Feeds the article listener's message handling arbitrary text from the catalogue.
// The input is cut into pieces at every NUL byte, a byte no catalogue message
// holds, so a mutation can move the piece boundaries; every piece goes in as the
// listener passes it on: Windows-1252 text. The handler works with a small buffer
// bound so that short inputs reach the overflow too.

#include "core/Windows1252.h"
#include "etos/EtosMessages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr qsizetype kLimit = 512;
    const QByteArray input =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    tolvane::EtosMessageHandler handler(kLimit);
    for (const QByteArray &piece : input.split('\0')) {
        const auto outcomes = handler.receive(tolvane::fromWindows1252(piece));
        // What the listener relies on: a bounded buffer that never holds a whole
        // message, and every message completed in the piece handled.
        if (handler.strEtosBuffer().size() > kLimit)
            std::abort();
        if (handler.strEtosBuffer().contains(tolvane::etos::EndMarker))
            std::abort();
        for (qsizetype i = 0; i < outcomes.size(); ++i) {
            const auto &outcome = outcomes[i];
            if (!outcome.complete && (i + 1 != outcomes.size() || outcome.failures.isEmpty()))
                std::abort();
            if (outcome.reply && !outcome.parsed)
                std::abort();
            if (outcome.articles && (outcome.function != 1 || !outcome.reply))
                std::abort();
            if (outcome.reply && tolvane::toWindows1252(*outcome.reply).isEmpty())
                std::abort();
        }
    }
    return 0;
}
