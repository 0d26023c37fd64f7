#pragma once

#include <QByteArray>
#include <QList>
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

constexpr qint32 kCancelled = static_cast<qint32>(0x80100002U);
constexpr qint32 kInvalidHandle = static_cast<qint32>(0x80100003U);
constexpr qint32 kInsufficientBuffer = static_cast<qint32>(0x80100008U);
constexpr qint32 kUnknownReader = static_cast<qint32>(0x80100009U);
constexpr qint32 kTimeout = static_cast<qint32>(0x8010000AU);
constexpr qint32 kNoSmartcard = static_cast<qint32>(0x8010000CU);
constexpr qint32 kProtoMismatch = static_cast<qint32>(0x8010000FU);
constexpr qint32 kSystemCancelled = static_cast<qint32>(0x80100012U);
constexpr qint32 kCommError = static_cast<qint32>(0x80100013U);
constexpr qint32 kReaderUnavailable = static_cast<qint32>(0x80100017U);
constexpr qint32 kNoService = static_cast<qint32>(0x8010001DU);
constexpr qint32 kServiceStopped = static_cast<qint32>(0x8010001EU);
constexpr qint32 kNoReadersAvailable = static_cast<qint32>(0x8010002EU);

// The states a reader can be reported in (the low word of a reader state; the
// high word counts the card insertions and removals the reader has seen).
constexpr quint32 kStateUnaware = 0x0000;
constexpr quint32 kStateChanged = 0x0002;
constexpr quint32 kStateUnknown = 0x0004;
constexpr quint32 kStateUnavailable = 0x0008;
constexpr quint32 kStateEmpty = 0x0010;
constexpr quint32 kStatePresent = 0x0020;
constexpr quint32 kStateExclusive = 0x0080;
constexpr quint32 kStateInUse = 0x0100;
constexpr quint32 kStateMute = 0x0200;

// Waits without end.
constexpr quint32 kInfinite = 0xFFFFFFFFU;

// The name that stands for the reader list itself: its state changes when a
// reader is attached or taken away.
extern const char kPnpNotification[];

// A reader as the status-change call sees it: the state the caller knows on the
// way in, the state the service reports on the way out.
struct ReaderState {
    QByteArray reader;
    quint32 currentState = kStateUnaware;
    quint32 eventState = 0;
};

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

// Waits up to timeoutMs (kInfinite: without end) until the state of one of the
// readers differs from its currentState, and fills every eventState. 0 when
// something changed, kTimeout when nothing did, kCancelled after cancel().
qint32 getStatusChange(ScHandle context, quint32 timeoutMs, QList<ReaderState> &states);
// Ends a getStatusChange that waits on the context, from any thread.
qint32 cancel(ScHandle context);

} // namespace tolvane::pcsc
