/*
 * Forwards each call of the PC/SC layer to the platform's SCard functions. Handles and lengths are
 * converted between Qt's fixed-size integers and the platform's SCARDCONTEXT, SCARDHANDLE and
 * DWORD types. Every result passes through code(), which keeps the 32-bit pattern so error codes
 * come out negative. Calls that take reader names use the narrow variants on Windows through
 * TOLVANE_SCARD_NARROW.
 */
#include "card/Pcsc.h"

#include <winscard.h>

#include <vector>

namespace tolvane::pcsc {

// Reader names are narrow strings in this layer. pcsc-lite has only those; winscard
// has the UTF-16 calls too and, in a Unicode build, takes them by default, so the
// narrow ("A") ones are named there.
#ifdef _WIN32
using NativeReaderState = SCARD_READERSTATEA;
// Token pasting turns SCardListReaders into SCardListReadersA.
#define TOLVANE_SCARD_NARROW(call) call##A
#else
using NativeReaderState = SCARD_READERSTATE;
#define TOLVANE_SCARD_NARROW(call) call
#endif

const char kPnpNotification[] = "\\\\?PnP?\\Notification";

// LONG may be 32 or 64 bits wide; going through quint32 keeps the low 32 bits, so 0x80100002
// becomes a negative qint32 on both.
static qint32 code(LONG result) {
    return static_cast<qint32>(static_cast<quint32>(result));
}

qint32 establishContext(quint32 scope, ScHandle *context) {
    SCARDCONTEXT handle = 0;
    const LONG result = SCardEstablishContext(scope, nullptr, nullptr, &handle);
    *context = result == SCARD_S_SUCCESS ? static_cast<ScHandle>(handle) : 0;
    return code(result);
}

qint32 releaseContext(ScHandle context) {
    return code(SCardReleaseContext(static_cast<SCARDCONTEXT>(context)));
}

qint32 listReaders(ScHandle context, const char *group, char *buffer, quint32 *length) {
    // A group list is a multi-string: the name, its NUL, and one more NUL.
    QByteArray groups(group);
    groups.append('\0');
    // The room goes in through a DWORD and the count written comes back through it, whatever the
    // result.
    DWORD room = *length;
    const LONG result = TOLVANE_SCARD_NARROW(SCardListReaders)(static_cast<SCARDCONTEXT>(context),
                                                               groups.constData(), buffer, &room);
    *length = static_cast<quint32>(room);
    return code(result);
}

qint32 connect(ScHandle context, const QByteArray &reader, quint32 shareMode,
               quint32 preferredProtocols, ScHandle *card, quint32 *activeProtocol) {
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    const LONG result =
        TOLVANE_SCARD_NARROW(SCardConnect)(static_cast<SCARDCONTEXT>(context), reader.constData(),
                                           shareMode, preferredProtocols, &handle, &protocol);
    *card = static_cast<ScHandle>(handle);
    *activeProtocol = static_cast<quint32>(protocol);
    return code(result);
}

qint32 disconnect(ScHandle card, quint32 disposition) {
    return code(SCardDisconnect(static_cast<SCARDHANDLE>(card), disposition));
}

qint32 transmit(ScHandle card, quint32 protocol, const quint8 *command, quint32 commandLength,
                quint8 *response, quint32 *receiveLength) {
    SCARD_IO_REQUEST header;
    header.dwProtocol = protocol;
    // The length covers only the bare request header, with no protocol data after it.
    header.cbPciLength = sizeof(SCARD_IO_REQUEST);
    DWORD length = *receiveLength;
    const LONG result = SCardTransmit(static_cast<SCARDHANDLE>(card), &header, command,
                                      commandLength, &header, response, &length);
    *receiveLength = static_cast<quint32>(length);
    return code(result);
}

qint32 getStatusChange(ScHandle context, quint32 timeoutMs, QList<ReaderState> &states) {
    // szReader points into each ReaderState's QByteArray, so states must not change until the
    // platform call returns.
    std::vector<NativeReaderState> platform(static_cast<size_t>(states.size()));
    for (size_t i = 0; i < platform.size(); ++i) {
        const ReaderState &state = states[static_cast<qsizetype>(i)];
        platform[i] = NativeReaderState{};
        platform[i].szReader = state.reader.constData();
        platform[i].dwCurrentState = state.currentState;
    }
    const LONG result = TOLVANE_SCARD_NARROW(SCardGetStatusChange)(
        static_cast<SCARDCONTEXT>(context), timeoutMs, platform.data(),
        static_cast<DWORD>(platform.size()));
    // Every eventState is copied back whatever the result; currentState is left for the caller to
    // update.
    for (size_t i = 0; i < platform.size(); ++i)
        states[static_cast<qsizetype>(i)].eventState =
            static_cast<quint32>(platform[i].dwEventState);
    return code(result);
}

qint32 cancel(ScHandle context) {
    return code(SCardCancel(static_cast<SCARDCONTEXT>(context)));
}

} // namespace tolvane::pcsc
