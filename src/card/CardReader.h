#pragma once

#include "card/CardLink.h"
#include "cloud/CloudApi.h"
#include "core/Reporter.h"
#include "core/Settings.h"

#include <QByteArray>
#include <QString>
#include <span>

namespace tolvane {

// Command text to bytes: each pair of hexadecimal digits (one digit at an odd
// end) becomes one byte, written from index 0. Returns the count written. A
// digit pair that is no number, or a text longer than the buffer, is reported
// under SC_HexToByte's label and ends the conversion with what was built.
qint16 SC_HexToByte(const QString &text, std::span<quint8> buffer, Reporter &reporter);

// The first `length` bytes of the buffer as card data, one byte per character
// (the byte string itself, no hexadecimal digits). A length beyond the buffer is
// reported under SC_ByteToHex's label and gives the bytes the buffer has.
QByteArray SC_ByteToHex(std::span<const quint8> buffer, qint32 length, Reporter &reporter);

// Replaces the file's whole content with the bytes followed by CR LF. The bytes
// go to a temporary file beside it that is then renamed over it, so a reader
// never sees half a file. Throws tolvane::Error when the file cannot be written.
void WriteTextFile(const QString &path, const QByteArray &content);

// The card read: the seven exchanges with the registration card, the retries,
// the card files and, with a cloud connection, the registration record.
class CardReader {
public:
    // settings: the window's settings at the moment of use (connection kind and
    // account). cardFolder: where Card_A.txt, Card_B.txt and Card_C.txt go.
    CardReader(CardLink &link, Reporter &reporter, SettingsSource settings, QString cardFolder,
               const CloudApi &cloud);

    // Reads the card in the chosen reader. False only when no connection to a card
    // could be made; true once the card has been dealt with (read, or given up on
    // after the fifth failed attempt).
    bool SC_ReadCard();

    // The output stage: writes the three card files and, in cloud mode and only
    // for a card that was read (cardWasRead), posts the registration record.
    void outputStage(const QByteArray &cardDataA, const QByteArray &cardDataB,
                     const QByteArray &cardDataC, bool cardWasRead);

    static constexpr qint16 kMaxAttempts = 5;

private:
    CardLink &m_link;
    Reporter &m_reporter;
    SettingsSource m_settings;
    QString m_cardFolder;
    const CloudApi &m_cloud;
};

} // namespace tolvane
