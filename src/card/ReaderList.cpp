/*
 * Reads the reader multi-string of the default group and splits it name by name.
 * listDefaultReaders fills a buffer of fixed room. splitReaderList keeps the raw bytes, to hand
 * back to the platform. The display forms are decoded from Windows-1252 and trimmed.
 */
#include "card/ReaderList.h"

#include "core/Windows1252.h"

namespace tolvane {

namespace {

QString displayName(const QByteArray &name) {
    return fromWindows1252(name).trimmed();
}

} // namespace

qint32 listDefaultReaders(pcsc::ScHandle context, quint32 room, QByteArray *list) {
    QByteArray buffer(qsizetype(room), '\0');
    quint32 length = room;
    const qint32 result = pcsc::listReaders(context, kDefaultReaders, buffer.data(), &length);
    if (result != 0) {
        list->clear();
        return result;
    }
    // qMin keeps a reported length beyond the room from reading past the buffer.
    buffer.truncate(qsizetype(qMin(length, room)));
    *list = buffer;
    return result;
}

QList<QByteArray> splitReaderList(const char *buffer, qsizetype length) {
    QList<QByteArray> names;
    qsizetype start = 0;
    // The walk stops at an empty name or at length: "A\0B\0\0" gives A and B, and a list cut off
    // without its empty name still ends.
    while (start < length && buffer[start] != '\0') {
        qsizetype end = start;
        while (end < length && buffer[end] != '\0')
            ++end;
        names << QByteArray(buffer + start, end - start);
        start = end + 1;
    }
    return names;
}

QString firstReaderName(const char *buffer, qsizetype length) {
    // With no names, value(0) gives an empty array and so an empty name.
    return displayName(splitReaderList(buffer, length).value(0));
}

QStringList readerNames(const char *buffer, qsizetype length) {
    QStringList names;
    for (const QByteArray &name : splitReaderList(buffer, length)) {
        const QString shown = displayName(name);
        if (!shown.isEmpty())
            names << shown;
    }
    return names;
}

} // namespace tolvane
