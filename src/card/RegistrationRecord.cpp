/*
 * Turns the three card data files of a registration card into one line of JSON. SC_GetTagValue
 * finds a data element by its tag bytes and reads its length field. The member helpers then make a
 * Windows-1252 value into a number, a date or address parts. registrationRecord walks the fixed
 * element table, reads each member from card data A, B or C inside guarded(), and joins what it
 * gathered with jsonString.
 */
#include "card/RegistrationRecord.h"

#include "core/Error.h"
#include "core/Labels.h"
#include "core/Numbers.h"
#include "core/Windows1252.h"

#include <QDate>

namespace tolvane {

namespace {

// Where a card's answer ends when its status word 90 00 is left off: every card
// data decoded is an answer that ended in 90 00.
qsizetype contentEnd(const QByteArray &cardData) {
    // For example, an answer of 50 bytes ending in 90 00 gives 48. An answer without the status
    // word keeps all 50, so a value may run to its very last byte.
    static const QByteArray statusOk = QByteArray::fromHex("9000");
    return cardData.endsWith(statusOk) ? cardData.size() - 2 : cardData.size();
}

} // namespace

// searchStart is taken by reference only so that a 0 can be turned into 1 for the caller; the
// function itself never advances it.
QByteArray SC_GetTagValue(const QByteArray &cardData, const QString &tag, qint16 &searchStart) {
    if (searchStart == 0)
        searchStart = 1;
    const QByteArray tagBytes = QByteArray::fromHex(tag.toLatin1());
    // An empty tag, or a start below 1, gives an empty value.
    if (tagBytes.isEmpty() || searchStart < 1)
        return {};
    const qsizetype end = contentEnd(cardData);
    // The tag is found by its bytes, not by walking the templates that hold it,
    // so no template's length is needed, nor trusted.
    const qsizetype found = cardData.indexOf(tagBytes, searchStart - 1);
    if (found < 0)
        return {};
    // The length field: one byte below 0x80, or 0x81 or 0x82 and that many bytes
    // of length, high byte first.
    qsizetype at = found + tagBytes.size();
    // A tag that ends exactly at the content end has no length byte left, so nothing is read.
    if (at >= end)
        return {};
    const auto first = static_cast<quint8>(cardData[at++]);
    qsizetype length = first;
    // Long form: 82 01 04 gives a count of 2 and a length of 0x0104 = 260, and 81 05 gives 5. 80
    // (count 0) and 83 and above (count 3 or more) are refused, as is a length field that runs
    // past the content end.
    if (first >= 0x80) {
        const int count = first & 0x7F;
        if (count < 1 || count > 2 || at + count > end)
            return {};
        length = 0;
        for (int i = 0; i < count; ++i)
            length = (length << 8) | static_cast<quint8>(cardData[at++]);
    }
    // With 100 bytes left before the end, a declared length of 260 returns those 100 bytes.
    return cardData.mid(at, qMin(length, end - at));
}

QString registrationNumber(const QByteArray &cardDataA) {
    // A variable of its own for each call, since SC_GetTagValue takes the start by reference.
    qint16 start = kRegistrationNumberStart;
    return fromWindows1252(SC_GetTagValue(cardDataA, QStringLiteral("81"), start));
}

QString recordNumber(const QString &value, const QLocale &locale) {
    return numberText(leadingNumber(value), locale);
}

// A part must parse as a whole integer after trimming: " 4" passes, while "4a" or an empty part
// throws "Type mismatch".
static int datePart(const QString &part) {
    bool ok = false;
    const int number = part.trimmed().toInt(&ok);
    if (!ok)
        throw Error(QStringLiteral("Type mismatch"));
    return number;
}

std::optional<QString> recordDate(const QString &value) {
    // A number up to 10000000 gives no date, and the member is then left out.
    if (!(leadingNumber(value) > 10000000.0))
        return std::nullopt;
    // Characters 0-3, 4-5 and 6-7 are the year, month and day, read without any range check of
    // their own.
    const int year = datePart(value.mid(0, 4));
    const int month = datePart(value.mid(4, 2));
    const int day = datePart(value.mid(6, 2));
    if (year < 1 || year > 9999)
        throw Error(QStringLiteral("Overflow"));
    // Starting from January 1 and adding months, then days, lets out-of-range parts roll over
    // instead of failing. Month 13 becomes January of the next year, day 32 of month 01 becomes
    // February 1, and month 0 or day 0 steps back one month or one day.
    const QDate date = QDate(year, 1, 1).addMonths(month - 1).addDays(day - 1);
    // Roll-over can leave the range even when the year part was inside it, as with year 9999 and
    // month 13.
    if (!date.isValid() || date.year() < 1 || date.year() > 9999)
        throw Error(QStringLiteral("Overflow"));
    // The time is fixed at midnight UTC, since the card value carries no time of its own.
    return date.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral("T00:00:00Z");
}

QList<RecordMember> addressMembers(const QString &address, const QString &country,
                                   bool *adresFailed) {
    *adresFailed = false;
    if (country != QStringLiteral("Nederland"))
        return {{QStringLiteral("adres"), address}};

    // Positions below are 0-based; p is where the last two spaces start, -1 if none.
    const qsizetype p = address.lastIndexOf(QStringLiteral("  "));
    const qsizetype p1 = p + 1; // the same position counted from 1, 0 when absent
    const QString plaats = address.mid(p1 + 1);
    const QString street = address.left(p1).trimmed();
    // Worked case: a 20-character street part whose last space is at 0-based 17 gives q1 = 18.
    // postcode is then its last 7 characters, and adres its first 12, trimmed.
    const qsizetype q1 = street.lastIndexOf(QLatin1Char(' ')) + 1; // counted from 1
    const QString postcode = street.right(7);

    QList<RecordMember> members{{QStringLiteral("plaats"), plaats},
                                {QStringLiteral("postcode"), postcode}};
    // When the last word starts within the first 6 characters, q1 - 6 is negative and adres is
    // left out.
    if (q1 - 6 < 0)
        *adresFailed = true;
    else
        members.append({QStringLiteral("adres"), street.left(q1 - 6).trimmed()});
    return members;
}

QString jsonString(const QString &value) {
    QString out;
    out.reserve(value.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '"':
            out += QStringLiteral("\\\"");
            break;
        case '\\':
            out += QStringLiteral("\\\\");
            break;
        case '\n':
            out += QStringLiteral("\\n");
            break;
        case '\r':
            out += QStringLiteral("\\r");
            break;
        case '\t':
            out += QStringLiteral("\\t");
            break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

namespace {

enum class Kind { RegistrationNumber, Text, Number, Date, Address };

// tag is null for the registration number, which has its own search start. key is null for the
// address, which yields its own keys.
struct Element {
    const char *tag;
    char file; // 'A', 'B' or 'C'
    const char *key;
    Kind kind;
};

// The members in the record's order.
constexpr Element kElements[] = {
    {nullptr, 'A', "kenteken", Kind::RegistrationNumber}, // tag 81, registrationNumber()
    {"83", 'A', "naam", Kind::Text},
    {"84", 'A', "voorletters", Kind::Text},
    {"85", 'A', nullptr, Kind::Address},
    {"87", 'A', "merk", Kind::Text},
    {"89", 'A', "type", Kind::Text},
    {"88", 'A', "uitvoering", Kind::Text},
    {"8A", 'A', "chassis", Kind::Text},
    {"8B", 'A', "gewicht", Kind::Number},
    {"8C", 'A', "maxmassa", Kind::Number},
    {"8D", 'A', "massarijklaar", Kind::Number},
    {"8E", 'A', "geldigheid", Kind::Text},
    {"8F", 'A', "typegoedkeuring", Kind::Text},
    {"90", 'A', "cilinhoud", Kind::Number},
    {"91", 'A', "vermogen", Kind::Number},
    {"93", 'A', "vermogenmassa", Kind::Number},
    {"94", 'A', "zitplaatsen", Kind::Number},
    {"95", 'A', "staplaatsen", Kind::Number},
    {"9F24", 'B', "kleur", Kind::Text},
    {"9F8711", 'C', "inschrijving", Kind::Date},
    {"9F8712", 'C', "deel1", Kind::Date},
    {"9F8713", 'C', "deel2", Kind::Date},
    {"9F38", 'A', "docnr", Kind::Text},
};

// The country is read from card data A together with the address. It only decides how the address
// is split and is not a member itself.
const char kCountryTag[] = "33";

} // namespace

QString registrationRecord(const QByteArray &cardDataA, const QByteArray &cardDataB,
                           const QByteArray &cardDataC, Reporter &reporter, const QLocale &locale) {
    QList<RecordMember> members;
    // A member's value: the tag searched for from the start of its card data.
    auto lookup = [&](const QByteArray &data, const char *tag) {
        // Each lookup starts again at position 1, so a tag that occurs more than once gives its
        // first occurrence.
        qint16 start = 1;
        return fromWindows1252(SC_GetTagValue(data, QLatin1String(tag), start));
    };

    for (const Element &element : kElements) {
        const QByteArray &data = element.file == 'A'   ? cardDataA
                                 : element.file == 'B' ? cardDataB
                                                       : cardDataC;
        const QString key = QLatin1String(element.key);
        guarded(reporter, labels::ScReadCard, [&] {
            switch (element.kind) {
            case Kind::RegistrationNumber:
                members.append({key, registrationNumber(data)});
                break;
            case Kind::Text:
                members.append({key, lookup(data, element.tag)});
                break;
            case Kind::Number:
                members.append({key, recordNumber(lookup(data, element.tag), locale)});
                break;
            case Kind::Date:
                // A value that is no date leaves the member out with no report; only a thrown
                // Error is reported.
                if (const auto date = recordDate(lookup(data, element.tag)))
                    members.append({key, *date});
                break;
            case Kind::Address: {
                const QString address = lookup(data, element.tag);
                const QString country = lookup(data, kCountryTag);
                bool adresFailed = false;
                // plaats and postcode are appended before the throw below, so they stay in the
                // record when adres is missing.
                members.append(addressMembers(address, country, &adresFailed));
                if (adresFailed)
                    throw Error(QStringLiteral("Invalid procedure call or argument"));
                break;
            }
            }
        });
    }

    // Every value is written as a JSON string, numbers and dates included. Members are joined by
    // "," with ": " between key and value, as in {"kenteken": "X","naam": "Y"}.
    QString record = QStringLiteral("{");
    for (qsizetype i = 0; i < members.size(); ++i) {
        if (i > 0)
            record += QLatin1Char(',');
        record += jsonString(members[i].key) + QStringLiteral(": ") + jsonString(members[i].value);
    }
    record += QLatin1Char('}');
    return record;
}

} // namespace tolvane
