#pragma once

#include "card/CardLink.h"
#include "core/Reporter.h"
#include "core/Settings.h"

#include <QByteArray>
#include <QLocale>
#include <QString>
#include <array>
#include <functional>
#include <span>

namespace tolvane {

// Command text to bytes: each pair of hexadecimal digits (one digit at an odd
// end) becomes one byte, written from index 0. Returns the count written. A
// digit pair that is no number, or a text longer than the buffer, is reported
// under SC_HexToByte's label and ends the conversion with what was built.
qint16 SC_HexToByte(const QString &text, std::span<quint8> buffer, Reporter &reporter);

// The first `length` bytes of a card's answer as card data: the bytes themselves
// (no hexadecimal digits). A length beyond the buffer is reported under the
// SC_ByteToHex label and gives the bytes the buffer has.
QByteArray answerBytes(std::span<const quint8> buffer, qint32 length, Reporter &reporter);

// Replaces the file's whole content with the bytes followed by CR LF. The bytes
// go to a temporary file beside it that is then renamed over it, so a reader
// never sees half a file. Throws tolvane::Error when the file cannot be written.
void WriteTextFile(const QString &path, const QByteArray &content);

// Hands a registration record to the service, with the settings the read used.
// Throws tolvane::Error when it cannot be delivered; the read reports it.
using RecordSender = std::function<void(const Settings &settings, const QString &record)>;

// Card data A, B and C of one read, each the whole answer to its READ BINARY.
using CardData = std::array<QByteArray, 3>;

// A check of every card that was read (CardAuthenticator proves it genuine). It
// runs after the output stage, so that it never delays the card files and the
// record, unless it holds the output back: then they go out only for a card that
// passed it, and not at all after a read that failed five times.
class CardCheck {
public:
    virtual ~CardCheck() = default;
    virtual bool holdsOutput() const = 0;
    // Checks the card just read, whose card data are given; true when it passed.
    virtual bool check(const CardData &cardData) = 0;
};

// The card read: the seven exchanges with the registration card, the retries,
// the card files and, with a cloud connection, the registration record.
class CardReader {
public:
    // settings: the window's settings at the moment of use (connection kind and
    // account). cardFolder: where Card_A.txt, Card_B.txt and Card_C.txt go.
    // sendRecord: where a read card's record goes in cloud mode. locale: how
    // numbers with a fraction are written in the record.
    CardReader(CardLink &link, Reporter &reporter, SettingsSource settings, QString cardFolder,
               RecordSender sendRecord, QLocale locale);

    // Reads the card in the chosen reader. False only when no connection to a card
    // could be made; true once the card has been dealt with (read, or given up on
    // after the fifth failed attempt).
    bool SC_ReadCard();

    // The output stage: writes the three card files and, in cloud mode and only
    // for a card that was read (cardWasRead), sends the registration record.
    void outputStage(const QByteArray &cardDataA, const QByteArray &cardDataB,
                     const QByteArray &cardDataC, bool cardWasRead);

    // Checks every card read from now on (none: no check).
    void setCardCheck(CardCheck *check) { m_check = check; }

    static constexpr qint16 kMaxAttempts = 5;

private:
    // The seven exchanges of one connected attempt. Returns the failure's
    // message, empty when every command succeeded.
    QString exchangeAll(quint32 protocol, CardData &cardData);
    // The output stage of a card that was read, and its check before or after it.
    void completeRead(const CardData &cardData);

    CardLink &m_link;
    Reporter &m_reporter;
    SettingsSource m_settings;
    QString m_cardFolder;
    RecordSender m_sendRecord;
    QLocale m_locale;
    CardCheck *m_check = nullptr;
};

} // namespace tolvane
