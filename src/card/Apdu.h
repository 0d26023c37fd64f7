#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <optional>

// The commands the program sends a card and the answers it gets back (ISO 7816-4
// short APDUs), as bytes. Only exchange() touches a card; the rest is pure.
namespace tolvane {

class CardLink;

// Status words (SW1 SW2) a card answers with.
namespace sw {
constexpr quint16 kOk = 0x9000;
constexpr quint16 kEndOfFile = 0x6282;       // fewer bytes than asked for: the file ended
constexpr quint16 kNotFound = 0x6A82;        // no such file
constexpr quint16 kOffsetBeyondEnd = 0x6B00; // READ BINARY from past the file's end
constexpr quint8 kWrongLength = 0x6C;        // SW1: ask again with Le = SW2
} // namespace sw

// READ BINARY reaches offsets up to 7F FF (the top bit of P1 would name a short
// file identifier instead): no card file is larger than this.
constexpr qsizetype kMaxFile = 0x8000;
// What one READ BINARY with Le 00 asks for.
constexpr qsizetype kReadBlock = 256;
// Room for the longest answer to a short APDU: a block and the status word.
constexpr quint32 kShortAnswerRoom = quint32(kReadBlock) + 2;

namespace apdu {

// SELECT by application identifier: 00 A4 04 00 Lc <aid> 00.
QByteArray selectApplication(const QByteArray &aid);
// SELECT of an elementary file of the selected application by its identifier,
// asking for its control parameters: 00 A4 02 04 02 <id> 00.
QByteArray selectFile(quint16 file);
// READ BINARY of the selected file from offset (below kMaxFile): 00 B0 <offset>
// <Le>; Le 0 asks for kReadBlock bytes.
QByteArray readBinary(quint16 offset, quint8 length);
// INTERNAL AUTHENTICATE: the chip signs the challenge. 00 88 00 00 Lc <challenge> 00.
QByteArray internalAuthenticate(const QByteArray &challenge);

} // namespace apdu

// A card's answer to one command.
struct CardAnswer {
    QByteArray data;            // the bytes before the status word
    quint16 sw = 0;             // the status word, SW1 high
    bool hasStatusWord = false; // false: fewer than two bytes came, all in data

    bool ok() const { return hasStatusWord && sw == sw::kOk; }
    // SW1 6C: the card tells the Le to ask with (0 stands for 256).
    std::optional<quint8> correctLength() const;
    // The answer as it came: data, then the status word.
    QByteArray bytes() const;
};

// The answer of the bytes received: the last two are the status word.
CardAnswer parseAnswer(const QByteArray &received);

// "status 6A82".
QString statusText(quint16 sw);

// What one exchange gave: the platform's result (0: success) and, on success,
// the card's answer.
struct CardExchange {
    qint32 result = 0;
    CardAnswer answer;
};

// Sends one command to the card connected through link (connectCard), with room
// for `room` bytes of answer, status word included. An answer that does not fit
// fails with the platform's result.
CardExchange exchange(CardLink &link, quint32 protocol, const QByteArray &command, quint32 room);

} // namespace tolvane
