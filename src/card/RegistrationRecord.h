#pragma once

#include "core/Reporter.h"

#include <QByteArray>
#include <QList>
#include <QLocale>
#include <QString>
#include <optional>

namespace tolvane {

// The value of one data element of card data: the first occurrence of the tag's
// bytes at or after the 1-based search start, then its length field (one byte
// below 0x80, or 0x81 with one length byte after it, or 0x82 with two, high byte
// first), then that many bytes, whatever their values. Only the element's own
// length counts: a template around it is not looked at. A value never reaches
// past the card data, nor into the status word 90 00 that ends it: a length
// beyond them gives what the data still hold. Empty when the tag is not found,
// and when the length field is missing, cut off or of another form (0x80, 0x83
// and above). A search start of 0 is replaced by 1 in the caller's variable.
QByteArray SC_GetTagValue(const QByteArray &cardData, const QString &tag, qint16 &searchStart);

// The registration number of card data A: tag 81, searched for from position
// kRegistrationNumberStart, since the first 21 bytes of card data A hold an 81 of
// their own. Decoded from Windows-1252, as it stands on the card.
constexpr qint16 kRegistrationNumberStart = 22;
QString registrationNumber(const QByteArray &cardDataA);

// A number member: the value's leading decimal number as plain decimal text, no
// leading zeros, the locale's decimal separator when a fraction remains ("0"
// when there is no number). Throws tolvane::Error when the number is too large.
QString recordNumber(const QString &value, const QLocale &locale);

// A date member: a value whose leading number is above 10000000 is read as
// yyyymmdd, with calendar roll-over for months and days out of range, and
// written as yyyy-mm-ddT00:00:00Z. No value when the number is not above
// 10000000. Throws tolvane::Error when the parts are no numbers or the date is
// outside the years 1 to 9999.
std::optional<QString> recordDate(const QString &value);

struct RecordMember {
    QString key;
    QString value;
    friend bool operator==(const RecordMember &, const RecordMember &) = default;
};

// The address members. For the country "Nederland": plaats (after the last two
// consecutive spaces), postcode (the last 7 characters before them) and adres
// (what precedes the postcode); otherwise adres alone with the whole address.
// When the street part is too short to take adres from, adres is left out and
// *adresFailed is set.
QList<RecordMember> addressMembers(const QString &address, const QString &country,
                                   bool *adresFailed);

// A JSON string: the value in double quotes with '"', '\' and control
// characters escaped.
QString jsonString(const QString &value);

// The registration record of card data A, B and C: one line of JSON with the
// members in their fixed order. A member whose value cannot be made is reported
// under the card read's label and left out; the record goes on.
QString registrationRecord(const QByteArray &cardDataA, const QByteArray &cardDataB,
                           const QByteArray &cardDataC, Reporter &reporter, const QLocale &locale);

} // namespace tolvane
