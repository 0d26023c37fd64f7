#include "core/Windows1252.h"

#include <array>

namespace tolvane {

namespace {

// 0x80..0x9F; 0 marks the five codes that are not assigned. Those decode to the
// C1 control of the same value, as the platform's own converter does.
constexpr std::array<char16_t, 32> kHighTable = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

} // namespace

int windows1252Code(QChar c) {
    const char16_t u = c.unicode();
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF))
        return u;
    for (int i = 0; i < 32; ++i) {
        if (kHighTable[static_cast<size_t>(i)] == u)
            return 0x80 + i;
    }
    if (u >= 0x80 && u <= 0x9F && kHighTable[u - 0x80] == 0)
        return u; // an unassigned code round-trips as its C1 control
    return -1;
}

QByteArray toWindows1252(const QString &text) {
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // A surrogate pair is one character that the code page cannot hold.
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        const int code = windows1252Code(c);
        bytes.append(code < 0 ? '?' : static_cast<char>(code));
    }
    return bytes;
}

QString fromWindows1252(const QByteArray &bytes) {
    QString text;
    text.reserve(bytes.size());
    for (const char b : bytes) {
        const auto byte = static_cast<unsigned char>(b);
        if (byte >= 0x80 && byte <= 0x9F && kHighTable[byte - 0x80] != 0)
            text.append(QChar(kHighTable[byte - 0x80]));
        else
            text.append(QChar(byte));
    }
    return text;
}

} // namespace tolvane
