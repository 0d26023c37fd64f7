#pragma once

#include "card/Pcsc.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The list of readers the smart-card service gives: a multi-string, each name
// ended by a NUL and the list by an empty name, in the system's ANSI code page.
namespace tolvane {

// The group every reader is in.
inline constexpr char kDefaultReaders[] = "SCard$DefaultReaders";

// The reader multi-string of the default group, the characters the service wrote
// (at most room; a longer list fails with the platform's kInsufficientBuffer).
// Returns the platform's result; *list is empty unless it is 0.
qint32 listDefaultReaders(pcsc::ScHandle context, quint32 room, QByteArray *list);

// The names of a reader multi-string of at most `length` characters, as the
// platform takes them back: the bytes, nothing trimmed.
QList<QByteArray> splitReaderList(const char *buffer, qsizetype length);

// The first name of a reader multi-string of at most `length` characters (the
// characters before its first NUL), without leading and trailing spaces.
QString firstReaderName(const char *buffer, qsizetype length);

// The names of a reader multi-string of at most `length` characters, each without
// leading and trailing spaces; a name of spaces alone is left out.
QStringList readerNames(const char *buffer, qsizetype length);

} // namespace tolvane
