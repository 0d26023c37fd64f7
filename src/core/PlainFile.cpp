/*
 * Carries raw file-name bytes through QString. fromNativePath() decodes each UTF-8 sequence on its
 * own and turns any byte that does not decode into the lone surrogate U+DC00 plus that byte.
 * nativePath() encodes the text back and turns those surrogates into their bytes again, and
 * hasRawBytes() detects them. fileName() takes the part of a path after its last separator.
 */
#include "core/PlainFile.h"

#include <QDir>
#include <QStringDecoder>

namespace tolvane::plainfile {

// Names of real bytes: valid UTF-8 decodes as usual, every other byte b stands
// as U+DC00 + b (b is 0x80..0xFF), which valid text never holds.

QString fromNativePath(const QByteArray &bytes) {
    QString text;
    text.reserve(bytes.size());
    qsizetype i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the sequence length. A continuation byte (10xxxxxx) or 0xF8..0xFF
        // gets length 0 and is kept raw.
        const int length = lead < 0x80           ? 1
                           : (lead >> 5) == 0x6  ? 2
                           : (lead >> 4) == 0xE  ? 3
                           : (lead >> 3) == 0x1E ? 4
                                                 : 0;
        if (length > 0 && i + length <= bytes.size()) {
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            // Each sequence is decoded alone, so an overlong or surrogate encoding fails, its lead
            // byte is kept raw, and the bytes after it are tried again as leads.
            const QString one = decoder(bytes.mid(i, length));
            if (!decoder.hasError() && !one.isEmpty()) {
                text += one;
                i += length;
                continue;
            }
        }
        // An ASCII byte always decodes, so only 0x80..0xFF reach here, giving U+DC80..U+DCFF.
        text += QChar(static_cast<char16_t>(0xDC00 + lead));
        ++i;
    }
    return text;
}

QByteArray nativePath(const QString &path) {
    QByteArray bytes;
    bytes.reserve(path.size());
    qsizetype start = 0;
    for (qsizetype i = 0; i <= path.size(); ++i) {
        const bool raw = i < path.size() && path[i].unicode() >= 0xDC80 &&
                         path[i].unicode() <= 0xDCFF && !(i > 0 && path[i - 1].isHighSurrogate());
        if (i < path.size() && !raw)
            continue;
        // Each run between raw bytes is encoded in one piece, and the loop goes one past the end
        // so that the last run is written too.
        bytes += path.mid(start, i - start).toUtf8();
        if (raw)
            bytes += static_cast<char>(path[i].unicode() - 0xDC00);
        start = i + 1;
    }
    return bytes;
}

bool hasRawBytes(const QString &text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c >= 0xDC80 && c <= 0xDCFF && !(i > 0 && text[i - 1].isHighSurrogate()))
            return true;
    }
    return false;
}

QString fileName(const QString &path) {
#ifdef Q_OS_WIN
    const qsizetype separator =
        std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
#else
    const qsizetype separator = path.lastIndexOf(QLatin1Char('/'));
#endif
    // With no separator the index is -1, so the whole path is returned. A trailing separator gives
    // an empty name.
    return path.mid(separator + 1);
}

} // namespace tolvane::plainfile
