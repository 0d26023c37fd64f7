/*
 * Builds ISO 7816-4 short command APDUs as bytes and splits a card's answer into data and status
 * word. Each command starts from header() (class 00, instruction, P1, P2); withData() adds Lc, the
 * data and Le 00, while readBinary() adds Le alone. parseAnswer() treats the last two received
 * bytes as the status word, and CardAnswer::bytes() joins them back on. Only exchange() reaches a
 * card, through CardLink::transmit.
 */
#include "card/Apdu.h"

#include "card/CardLink.h"

#include <vector>

namespace tolvane {

namespace {

constexpr char kClass = '\x00';
constexpr char kSelect = '\xA4';
constexpr char kReadBinary = '\xB0';
constexpr char kInternalAuthenticate = '\x88';

// The four header bytes CLA INS P1 P2; callers append Lc, data and Le themselves.
QByteArray header(char instruction, quint8 p1, quint8 p2) {
    QByteArray command;
    command.append(kClass);
    command.append(instruction);
    command.append(char(p1));
    command.append(char(p2));
    return command;
}

// A command with data and Le 00 (as much as the card has, up to 256 bytes).
QByteArray withData(QByteArray command, const QByteArray &data) {
    // Lc takes a single byte, so the data of a short APDU must stay below 256 bytes.
    command.append(char(data.size()));
    command.append(data);
    command.append('\0');
    return command;
}

} // namespace

namespace apdu {

QByteArray selectApplication(const QByteArray &aid) {
    return withData(header(kSelect, 0x04, 0x00), aid);
}

QByteArray selectFile(quint16 file) {
    QByteArray id;
    // The identifier goes big-endian: file 0x011E becomes the bytes 01 1E.
    id.append(char(file >> 8));
    id.append(char(file & 0xFF));
    return withData(header(kSelect, 0x02, 0x04), id);
}

QByteArray readBinary(quint16 offset, quint8 length) {
    Q_ASSERT(offset < kMaxFile);
    // P1 holds the offset's high byte and P2 its low byte: offset 0x0100 gives P1 01, P2 00. The
    // assert keeps P1's top bit clear.
    QByteArray command = header(kReadBinary, quint8(offset >> 8), quint8(offset & 0xFF));
    command.append(char(length));
    return command;
}

QByteArray internalAuthenticate(const QByteArray &challenge) {
    return withData(header(kInternalAuthenticate, 0x00, 0x00), challenge);
}

} // namespace apdu

std::optional<quint8> CardAnswer::correctLength() const {
    // An answer such as 6C 10 gives 0x10, the Le to repeat the command with.
    if (!hasStatusWord || (sw >> 8) != sw::kWrongLength)
        return std::nullopt;
    return quint8(sw & 0xFF);
}

QByteArray CardAnswer::bytes() const {
    QByteArray received = data;
    if (hasStatusWord) {
        received.append(char(sw >> 8));
        received.append(char(sw & 0xFF));
    }
    return received;
}

CardAnswer parseAnswer(const QByteArray &received) {
    CardAnswer answer;
    // With fewer than two bytes there is no status word; the bytes are kept as data, so bytes()
    // gives them back unchanged.
    if (received.size() < 2) {
        answer.data = received;
        return answer;
    }
    const qsizetype end = received.size() - 2;
    answer.data = received.first(end);
    // SW1 is the high byte: an answer ending 6A 82 gives sw 0x6A82.
    answer.sw = quint16((quint8(received[end]) << 8) | quint8(received[end + 1]));
    answer.hasStatusWord = true;
    return answer;
}

QString statusText(quint16 sw) {
    // Four upper-case hex digits, zero-padded: 0x6A82 gives "status 6A82".
    return QStringLiteral("status %1")
        .arg(QStringLiteral("%1").arg(sw, 4, 16, QLatin1Char('0')).toUpper());
}

CardExchange exchange(CardLink &link, quint32 protocol, const QByteArray &command, quint32 room) {
    // transmit() is given room bytes and reports through length how many it wrote.
    std::vector<quint8> response(room);
    quint32 length = room;
    CardExchange done;
    done.result = link.transmit(protocol, reinterpret_cast<const quint8 *>(command.constData()),
                                quint32(command.size()), response.data(), &length);
    // When the platform call fails, answer stays default, with no status word.
    if (done.result != 0)
        return done;
    // Clamped so that a reported length larger than the buffer never reads past it.
    length = qMin(length, room);
    done.answer =
        parseAnswer(QByteArray(reinterpret_cast<const char *>(response.data()), qsizetype(length)));
    return done;
}

} // namespace tolvane
