#pragma once

#include <QByteArray>
#include <QtGlobal>

// A thin layer over the platform's PC/SC calls (pcsc-lite here, winscard on
// Windows), so that the platform headers stay inside this library. Every call
// returns the platform's result code as a signed 32-bit number: 0 is success and
// the error codes have the top bit set, so they come out negative.
namespace tolvane::pcsc {

using ScHandle = qintptr;

constexpr quint32 kScopeUser = 0;
constexpr quint32 kShareShared = 2;
constexpr quint32 kShareExclusive = 1;
constexpr quint32 kProtocolT0 = 1;
constexpr quint32 kProtocolT1 = 2;
constexpr quint32 kLeaveCard = 0;

constexpr qint32 kNoService = static_cast<qint32>(0x8010001DU);
constexpr qint32 kProtoMismatch = static_cast<qint32>(0x8010000FU);
constexpr qint32 kInsufficientBuffer = static_cast<qint32>(0x80100008U);

qint32 establishContext(quint32 scope, ScHandle *context);
qint32 releaseContext(ScHandle context);

// Fills buffer with the reader names of the group as a multi-string; *length is
// the buffer's room on the way in and the characters written on the way out.
qint32 listReaders(ScHandle context, const char *group, char *buffer, quint32 *length);

qint32 connect(ScHandle context, const QByteArray &reader, quint32 shareMode,
               quint32 preferredProtocols, ScHandle *card, quint32 *activeProtocol);
qint32 disconnect(ScHandle card, quint32 disposition);

// One exchange. The protocol control header names the connection's active
// protocol, and the same header goes out with the command and comes back with
// the answer. *receiveLength is the room on the way in, the bytes received on
// the way out.
qint32 transmit(ScHandle card, quint32 protocol, const quint8 *command, quint32 commandLength,
                quint8 *response, quint32 *receiveLength);

} // namespace tolvane::pcsc
