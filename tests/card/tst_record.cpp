/*
 * Unit tests for reading a registration card and building its JSON record. They feed hand-built
 * card data through the tag lookup, number, date, address and JSON string helpers and through the
 * record builder, then compare the results with fixed text. The helpers in the anonymous namespace
 * build the inputs: tlv assembles one element, sampleA, sampleB and sampleC form one complete
 * card, sampleRecord is its expected record, and readOf replays a card file through the virtual
 * card the way a read does. Each data-driven test pairs a *_data slot that adds rows with a slot
 * of the same name that checks each row. Further tests cover hex parsing into a fixed buffer,
 * copying answer bytes, writing card text files, the output stage's reports and picking the first
 * reader name.
 */
#include "RecordingReporter.h"
#include "VirtualCard.h"
#include "card/CardLink.h"
#include "card/CardReader.h"
#include "card/RegistrationRecord.h"
#include "cardgen/CardMaker.h"
#include "core/Error.h"
#include "core/Labels.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace tolvane;

namespace {

// One data element: tag bytes, a length byte, the value's bytes.
QByteArray tlv(const char *tagHex, const QByteArray &value) {
    // Only one length byte is written, so a value must stay under 128 bytes to read back as a
    // short-form length. For example, tlv("83", "Jansen") gives 83 06 followed by the six letters.
    return QByteArray::fromHex(tagHex) + char(value.size()) + value;
}

// Every sample answer ends with these two bytes, and several tagValue rows check that a value
// stops before them.
const QByteArray kStatusOk = QByteArray::fromHex("9000");

// Card data A, B and C of a made-up Dutch card, each ending in its status word.
// Card data A opens with 21 bytes that hold an 0x81 of their own.
QByteArray sampleA() {
    // Counting positions from 1, the opening bytes hold 0x81 at position 2 (the outer length form)
    // and at position 21 (the A1 template's length form). Both lie in the stretch that the
    // registration number search skips. The registration number's own tag 81 stands at position
    // 23.
    return QByteArray::fromHex("7881DD80020001") + tlv("9F33", "Nederland") +
           QByteArray::fromHex("A181CA") + tlv("81", "HX-512-K") + tlv("82", "20150320") +
           tlv("83", "Jansen") + tlv("84", "P.J.") + tlv("85", "Kerkstraat 5 1234 AB  Utrecht") +
           tlv("86", "1") + tlv("87", "Volkswagen") + tlv("88", "CBZB") + tlv("89", "Golf") +
           tlv("8A", "WVWZZZ1KZAW123456") + tlv("8B", "01250") + tlv("8C", "01800") +
           tlv("8D", "1350") + tlv("8E", "20250320") + tlv("8F", "e1*2001/116*0211*20") +
           tlv("90", "1390") + tlv("91", "90.5") + tlv("92", "B") + tlv("93", "0.07") +
           tlv("94", "5") + tlv("95", "0") + tlv("9F38", "AB12345678") + kStatusOk;
}
// Only the value under 9F24 reaches the record, as "kleur"; no member of sampleRecord comes from
// 9F25.
QByteArray sampleB() {
    return QByteArray::fromHex("790F") + tlv("9F24", "GRIJS") + tlv("9F25", "M1") + kStatusOk;
}
QByteArray sampleC() {
    // The three dates under 9F8711, 9F8712 and 9F8713 become inschrijving, deel1 and deel2 in the
    // record, as midnight UTC timestamps.
    return QByteArray::fromHex("7A21") + tlv("9F8711", "20150320") + tlv("9F8712", "20190611") +
           tlv("9F8713", "20190611") + kStatusOk;
}

// The decimal comma of this locale gives "90,5" in sampleRecord. Tests that want a point pass
// QLocale::c() instead.
const QLocale kDutch(QLocale::Dutch, QLocale::Netherlands);

// The record of the made-up card (sampleA, B and C), which the virtual card serves.
QString sampleRecord() {
    // Keys are followed by a colon and one space, and members are separated by a bare comma, which
    // recordKeys relies on. plaats, postcode and adres all come from splitting the single address
    // element of tag 85.
    return QStringLiteral(
        "{\"kenteken\": \"HX-512-K\",\"naam\": \"Jansen\",\"voorletters\": \"P.J.\","
        "\"plaats\": \"Utrecht\",\"postcode\": \"1234 AB\",\"adres\": \"Kerkstraat 5\","
        "\"merk\": \"Volkswagen\",\"type\": \"Golf\",\"uitvoering\": \"CBZB\","
        "\"chassis\": \"WVWZZZ1KZAW123456\",\"gewicht\": \"1250\",\"maxmassa\": \"1800\","
        "\"massarijklaar\": \"1350\",\"geldigheid\": \"20250320\","
        "\"typegoedkeuring\": \"e1*2001/116*0211*20\",\"cilinhoud\": \"1390\","
        "\"vermogen\": \"90,5\",\"vermogenmassa\": \"0,07\",\"zitplaatsen\": \"5\","
        "\"staplaatsen\": \"0\",\"kleur\": \"GRIJS\","
        "\"inschrijving\": \"2015-03-20T00:00:00Z\",\"deel1\": \"2019-06-11T00:00:00Z\","
        "\"deel2\": \"2019-06-11T00:00:00Z\",\"docnr\": \"AB12345678\"}");
}

// Card data A, B and C as the read gets them from a card file of the virtual
// card: the answer to the one READ BINARY after each file's selection, status
// word included. Empty when the card file cannot be loaded.
CardData readOf(const QString &cardFile) {
    VirtualCard card;
    QString error;
    if (!card.load(cardFile, &error)) {
        qWarning().noquote() << error;
        return {};
    }
    // The answers to this application selection and to the file selections below are discarded;
    // only the READ BINARY answers are kept.
    card.answer(QByteArray::fromHex("00A404000BA0000004564556522D303100"));
    CardData data;
    // The loop is bounded by data.size() but indexes files, so both must have the same count;
    // their order maps the files to card data A, B and C.
    const char *files[] = {"D001", "D011", "D021"};
    for (size_t i = 0; i < data.size(); ++i) {
        // The selection command ends with the file's two id bytes and a trailing zero byte.
        card.answer(QByteArray::fromHex("00A4020402") + QByteArray::fromHex(files[i]) + '\0');
        // As the specimen row shows, this read returns at most the first 256 bytes of a longer
        // file, plus the status word.
        data[i] = card.answer(QByteArray::fromHex("00B0000000"));
    }
    return data;
}

QStringList recordKeys(const QString &record) {
    // The pattern matches a quoted word followed by a colon and a space, so it finds keys but not
    // values, which are followed by a comma or a brace. It is static so it is compiled only once.
    static const QRegularExpression key(QStringLiteral("\"(\\w+)\": "));
    QStringList keys;
    for (auto it = key.globalMatch(record); it.hasNext();)
        keys << it.next().captured(1);
    return keys;
}

// On bad JSON this only warns; the empty object it then returns makes the caller's size or value
// comparisons fail.
QJsonObject parsed(const QString &record) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(record.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        qWarning() << "not JSON:" << error.errorString() << record;
    return document.object();
}

} // namespace

// QtTest runs each *_data slot before its namesake and calls the namesake once for every row
// added.
class TestRecord : public QObject {
    Q_OBJECT
private slots:
    // The rows expect SC_GetTagValue to find a tag by searching for its bytes from a 1-based
    // start. It reads the length in short form or after 0x81 or 0x82, and cuts the value at the
    // end of the data or before a trailing status word. An empty expected value covers both an
    // absent tag and a length that cannot be read.
    void tagValue_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<int>("start");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray jansen = tlv("83", "Jansen") + tlv("84", "P.J.");
        QTest::newRow("value is as long as its length byte says")
            << jansen << "83" << 1 << QByteArray("Jansen");
        // The explicit size 9 keeps the trailing 0x84. The length 2 takes only the first two
        // letters.
        QTest::newRow("a shorter length ends the value early")
            << QByteArray("\x83\x02Jansen\x84", 9) << "83" << 1 << QByteArray("Ja");
        QTest::newRow("runs to the end of the data")
            << tlv("83", "Jansen") << "83" << 1 << QByteArray("Jansen");
        QTest::newRow("status word ends the last value")
            << tlv("9F38", "AB12") + kStatusOk << "9F38" << 1 << QByteArray("AB12");
        // The literal is split after \x80 because a hex escape would otherwise swallow the
        // following hex digit B.
        QTest::newRow("0x80 belongs to the value") << QByteArray("\x83\x03"
                                                                 "A\x80"
                                                                 "B\x84",
                                                                 6)
                                                   << "83" << 1
                                                   << QByteArray("A\x80"
                                                                 "B");
        QByteArray high; // every byte above 0x80, tags' bytes and the status word's 90 too
        // 0x81 to 0xFF is 127 bytes, so tlv's length byte is 0x7F and still short form.
        for (int byte = 0x81; byte <= 0xFF; ++byte)
            high += char(byte);
        QTest::newRow("bytes above 0x80 belong to the value")
            << tlv("83", high) + tlv("84", "P.J.") + kStatusOk << "83" << 1 << high;
        // 150 letters plus one byte is 151, or 0x97, which is the byte after 0x81 below.
        const QByteArray longName = QByteArray(150, 'a') + "\xFC";
        QTest::newRow("length in one byte after 0x81")
            << QByteArray("\x83\x81\x97") + longName + tlv("84", "P.J.") << "83" << 1 << longName;
        // 299 letters plus one byte is 300, or 0x01 0x2C, which are the two bytes after 0x82
        // below.
        const QByteArray longerName = QByteArray(299, 'b') + "\xE9";
        QTest::newRow("length in two bytes after 0x82")
            << QByteArray("\x83\x82\x01\x2C") + longerName + tlv("84", "P.J.") << "83" << 1
            << longerName;
        // The dates' template says 12 bytes, but the second date's element goes on
        // past them: only the element's own length counts.
        QTest::newRow("value runs past its template")
            << QByteArray::fromHex("7A0C") + tlv("9F8711", "20150320") + tlv("9F8712", "20190611")
            << "9F8712" << 1 << QByteArray("20190611");
        // The length 0x10 asks for 16 bytes but only 6 remain, so the value is what is there.
        QTest::newRow("length runs past the end of the data")
            << QByteArray("\x83\x10M\xFCller") << "83" << 1 << QByteArray("M\xFCller");
        // A length of 8 would take the two status bytes after the six bytes of the name; the
        // expected value stops before them.
        QTest::newRow("length runs into the status word")
            << QByteArray("\x83\x08M\xFCller") + kStatusOk << "83" << 1 << QByteArray("M\xFCller");
        // 0x01 0x00 asks for 256 bytes, but only the name and the status word follow, and the name
        // alone is returned. The size 10 must be given because the length holds a zero byte.
        QTest::newRow("long length runs past the status word")
            << QByteArray("\x83\x82\x01\x00M\xFCller", 10) + kStatusOk << "83" << 1
            << QByteArray("M\xFCller");
        // An indefinite length, like the three-byte and 0xFF forms below, gives an empty value
        // rather than a partial one.
        QTest::newRow("indefinite length 0x80")
            << QByteArray("\x83\x80Jansen\0\0", 10) << "83" << 1 << QByteArray();
        QTest::newRow("length in three bytes after 0x83")
            << QByteArray("\x83\x83\x00\x00\x06Jansen", 11) << "83" << 1 << QByteArray();
        QTest::newRow("length form 0xFF")
            << QByteArray("\x83\xFFJansen") << "83" << 1 << QByteArray();
        // 0x82 announces two length bytes, but only one follows.
        QTest::newRow("long length cut off by the end of the data")
            << QByteArray("\x83\x82\x01") << "83" << 1 << QByteArray();
        QTest::newRow("long length cut off by the status word")
            << QByteArray("\x83\x82\x01") + kStatusOk << "83" << 1 << QByteArray();
        // Searching for 90 hits the status word's first byte, and a match there yields nothing.
        QTest::newRow("tag found in the status word")
            << tlv("83", "Jansen") + kStatusOk << "90" << 1 << QByteArray();
        QTest::newRow("absent") << jansen << "87" << 1 << QByteArray();
        QTest::newRow("tag is the last byte") << QByteArray("xy\x83") << "83" << 1 << QByteArray();
        // Unlike a length that runs past the data with some bytes left, a length followed by no
        // bytes at all gives an empty value.
        QTest::newRow("only the length byte follows")
            << QByteArray("\x83\x06") << "83" << 1 << QByteArray();
        QTest::newRow("first occurrence wins")
            << tlv("83", "A") + tlv("83", "B") << "83" << 1 << QByteArray("A");
        // The start is 1-based, and 81 02 X X takes 4 bytes, so position 5 is the second tag and
        // the first is passed over.
        QTest::newRow("search start passes an earlier tag")
            << tlv("81", "XX") + tlv("81", "YY") << "81" << 5 << QByteArray("YY");
        QTest::newRow("search start on the tag itself")
            << tlv("81", "XX") + tlv("81", "YY") << "81" << 1 << QByteArray("XX");
        // tagValue also checks that the start is written back as 1.
        QTest::newRow("start 0 counts as 1") << jansen << "83" << 0 << QByteArray("Jansen");
        // jansen is 14 bytes long (8 + 6), so 200 lies past its end.
        QTest::newRow("start beyond the data") << jansen << "83" << 200 << QByteArray();
        QTest::newRow("three-byte tag") << tlv("9F8711", "20150320") + tlv("9F8712", "20190611")
                                        << "9F8711" << 1 << QByteArray("20150320");
        // 9F 01 holds the first byte of the tag but not its second, so the whole tag's bytes must
        // match.
        QTest::newRow("two-byte tag does not match its first byte alone")
            << QByteArray("\x9F\x01Q") + tlv("9F24", "GRIJS") << "9F24" << 1 << QByteArray("GRIJS");
        // "33" is no tag but the digit three: on a card it is found in the member
        // state's tag 9F 33 and then reads that element; a digit before it is taken
        // instead, with the byte after it as the length.
        QTest::newRow("33 finds the member state")
            << QByteArray::fromHex("80020001") + tlv("9F33", "Nederland") + tlv("81", "HX-512-K")
            << "33" << 1 << QByteArray("Nederland");
        QTest::newRow("33 finds a digit three first")
            << QByteArray("HX-3\x04") + "12-K" + tlv("9F33", "Nederland") << "33" << 1
            << QByteArray("12-K");
        // The 3 of "AB-123" stands at position 6 and is followed by 0x9F, which is read as the
        // length byte. Like the 0xFF form, that length yields an empty value, and the real 9F 33
        // is never reached.
        QTest::newRow("33 finds a digit three followed by a tag")
            << QByteArray("AB-123") + tlv("9F33", "Nederland") + QByteArray("\xA1") << "33" << 1
            << QByteArray();
    }
    void tagValue() {
        QFETCH(QByteArray, data);
        QFETCH(QString, tag);
        QFETCH(int, start);
        QFETCH(QByteArray, expected);
        // The start is passed as a reference of type qint16; every row's start fits that type.
        qint16 searchStart = static_cast<qint16>(start);
        QCOMPARE(SC_GetTagValue(data, tag, searchStart), expected);
        // This pins that the start comes back unchanged, or as 1 when it was 0, even when the tag
        // is found further on.
        QCOMPARE(searchStart, qint16(start == 0 ? 1 : start));
    }

    // The rows expect recordNumber to read the leading number of the text and write it out again
    // without leading zeros or trailing fraction zeros, using the locale's decimal sign. Text that
    // is empty or holds no number gives "0".
    void number_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("dutch");
        QTest::addColumn<QString>("plain");
        QTest::newRow("leading zeros") << "01250"
                                       << "1250"
                                       << "1250";
        QTest::newRow("fraction") << "90.5"
                                  << "90,5"
                                  << "90.5";
        QTest::newRow("trailing zeros of a fraction") << "0.070"
                                                      << "0,07"
                                                      << "0.07";
        QTest::newRow("whole after zeros") << "1350.00"
                                           << "1350"
                                           << "1350";
        QTest::newRow("absent") << ""
                                << "0"
                                << "0";
        QTest::newRow("no number") << "n.v.t."
                                   << "0"
                                   << "0";
        QTest::newRow("unit after the number") << " 12 kg"
                                               << "12"
                                               << "12";
        // A comma in the input ends the number even for the Dutch locale, so only a point is read
        // as the decimal sign.
        QTest::newRow("comma ends the number") << "12,5"
                                               << "12"
                                               << "12";
    }
    void number() {
        QFETCH(QString, value);
        QFETCH(QString, dutch);
        QFETCH(QString, plain);
        // Checking every row with both locales shows that only the decimal sign depends on the
        // locale.
        QCOMPARE(recordNumber(value, kDutch), dutch);
        QCOMPARE(recordNumber(value, QLocale::c()), plain);
    }

    // The rows expect recordDate to read the first eight characters as yyyyMMdd and to roll
    // out-of-range months and days into the neighbouring months and years instead of refusing
    // them. For example, month 13 of 2015 becomes January 2016, and day 0 of March becomes the
    // last day of February, which moves with leap years.
    void date_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected"); // empty: no member
        QTest::newRow("plain") << "20150320"
                               << "2015-03-20T00:00:00Z";
        QTest::newRow("text after the date") << "20150320 NL"
                                             << "2015-03-20T00:00:00Z";
        QTest::newRow("month 13") << "20151301"
                                  << "2016-01-01T00:00:00Z";
        QTest::newRow("month 0") << "20150015"
                                 << "2014-12-15T00:00:00Z";
        QTest::newRow("day 0") << "20150300"
                               << "2015-02-28T00:00:00Z";
        QTest::newRow("day 0 in a leap year") << "20160300"
                                              << "2016-02-29T00:00:00Z";
        QTest::newRow("day 29 of February") << "20150229"
                                            << "2015-03-01T00:00:00Z";
        QTest::newRow("day 32") << "20151232"
                                << "2016-01-01T00:00:00Z";
        // 10000001 is the smallest value kept: year 1000, month 0, day 1 rolls back to 1 December
        // of year 999, written with four digits.
        QTest::newRow("just above the limit") << "10000001"
                                              << "0999-12-01T00:00:00Z";
        // Values up to 10000000 give no member, and so do fewer than eight digits or text without
        // a number.
        QTest::newRow("exactly the limit") << "10000000"
                                           << "";
        QTest::newRow("seven digits") << "2015032"
                                      << "";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("no number") << "onbekend"
                                   << "";
    }
    void date() {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        const auto date = recordDate(value);
        QCOMPARE(date.has_value(), !expected.isEmpty());
        if (date)
            QCOMPARE(*date, expected);
    }

    // Unlike the "0" fallback for text without a number, these inputs throw Error; the record
    // builder turns such throws into reports, as unreadableValuesAreReportedAndLeftOut shows.
    void badNumbersAndDatesThrow() {
        QVERIFY_THROWS_EXCEPTION(Error, recordNumber(QStringLiteral("1e999"), QLocale::c()));
        // Large enough to be a date, but its parts are no numbers.
        QVERIFY_THROWS_EXCEPTION(Error, recordDate(QStringLiteral("1.5e+10")));
    }

    // The rows expect that only for the country written exactly "Nederland" is the address split
    // at its last double space. The part after that space becomes plaats, the last seven
    // characters before it become postcode, and the rest before them becomes adres. A street part
    // of seven characters gives an empty adres, while six characters leave adres out and set
    // failed. Without a double space, plaats is the text from its second character on, postcode is
    // empty and failed is set. Any other country, or none, gives a single adres with the whole
    // text.
    void address_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("country");
        QTest::addColumn<QStringList>("members"); // key=value, in order
        QTest::addColumn<bool>("adresFailed");
        QTest::newRow("Dutch address")
            << "Kerkstraat 5 1234 AB  Utrecht"
            << "Nederland"
            << QStringList{"plaats=Utrecht", "postcode=1234 AB", "adres=Kerkstraat 5"} << false;
        QTest::newRow("town of two words, house number with a letter")
            << "Lange Nieuwstraat 12A 3512 PH  Den Haag"
            << "Nederland"
            << QStringList{"plaats=Den Haag", "postcode=3512 PH", "adres=Lange Nieuwstraat 12A"}
            << false;
        QTest::newRow("the last two spaces count")
            << "Kerkstraat 5  1234 AB  Utrecht"
            << "Nederland"
            << QStringList{"plaats=Utrecht", "postcode=1234 AB", "adres=Kerkstraat 5"} << false;
        QTest::newRow("no two spaces")
            << "Kerkstraat 5 1234 AB Utrecht"
            << "Nederland" << QStringList{"plaats=erkstraat 5 1234 AB Utrecht", "postcode="}
            << true;
        QTest::newRow("street part too short")
            << "Dorp 1  Ee"
            << "Nederland" << QStringList{"plaats=Ee", "postcode=Dorp 1"} << true;
        QTest::newRow("street part just long enough")
            << "Dorpe 1  Ee"
            << "Nederland" << QStringList{"plaats=Ee", "postcode=Dorpe 1", "adres="} << false;
        QTest::newRow("country in lower case")
            << "Kerkstraat 5 1234 AB  Utrecht"
            << "nederland" << QStringList{"adres=Kerkstraat 5 1234 AB  Utrecht"} << false;
        QTest::newRow("other country")
            << "Rue Haute 12 1000 Bruxelles"
            << "Belgique" << QStringList{"adres=Rue Haute 12 1000 Bruxelles"} << false;
        QTest::newRow("nothing") << ""
                                 << "" << QStringList{"adres="} << false;
    }
    void address() {
        QFETCH(QString, address);
        QFETCH(QString, country);
        QFETCH(QStringList, members);
        QFETCH(bool, adresFailed);
        // failed starts opposite to the expected value, so the final compare proves that
        // addressMembers writes it in every row.
        bool failed = !adresFailed;
        QStringList got;
        // Members are compared in the order they are returned, each as key=value.
        for (const RecordMember &member : addressMembers(address, country, &failed))
            got << member.key + QLatin1Char('=') + member.value;
        QCOMPARE(got, members);
        QCOMPARE(failed, adresFailed);
    }

    void jsonStrings_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "Jansen"
                               << "\"Jansen\"";
        QTest::newRow("quote") << "de \"Vries\""
                               << "\"de \\\"Vries\\\"\"";
        QTest::newRow("backslash") << "A\\B"
                                   << "\"A\\\\B\"";
        QTest::newRow("line break and tab") << "a\r\n\tb"
                                            << "\"a\\r\\n\\tb\"";
        QTest::newRow("other control characters")
            << QString(QChar(0)) + QChar(0x1F) << "\"\\u0000\\u001f\"";
        QTest::newRow("euro sign") << QStringLiteral("\u20AC") << QStringLiteral("\"\u20AC\"");
    }
    void jsonStrings() {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QCOMPARE(jsonString(value), expected);
        // And a JSON parser reads the value back unchanged.
        const QJsonObject object = parsed(QStringLiteral("{\"k\": ") + jsonString(value) + "}");
        QCOMPARE(object.value(QStringLiteral("k")).toString(), value);
    }

    void recordOfACard() {
        RecordingReporter reporter;
        const QString record =
            registrationRecord(sampleA(), sampleB(), sampleC(), reporter, kDutch);
        QCOMPARE(record, sampleRecord());
        QVERIFY(reporter.texts.isEmpty());
        // The 25 members are the 20 written for empty card data, plus plaats, postcode and the
        // three dates.
        QCOMPARE(parsed(record).size(), 25);
    }

    // The record of each card the virtual card serves, to the byte.
    void recordOfEachCard_data() {
        QTest::addColumn<QString>("card");
        QTest::addColumn<bool>("made"); // through the card generator, from this card file
        QTest::addColumn<QString>("record");
        // VCARD_CARDS and CARD_FIXTURES are build-time string macros naming folders of card files.
        const QString sample = QStringLiteral(VCARD_CARDS "/registration.card");
        QTest::newRow("sample card") << sample << false << sampleRecord();
        // The same card file goes through the card generator, and the generated card must read
        // back to the identical record.
        QTest::newRow("generated card") << sample << true << sampleRecord();
        // Its file A is 280 bytes long: the read gets the first 256, which end inside
        // the fuel's element, so the last three numbers are not on it.
        QTest::newRow("specimen card")
            << QStringLiteral(CARD_FIXTURES "/specimen.card") << false
            << QStringLiteral(
                   "{\"kenteken\": \"1-RDW-01\",\"naam\": \"Visscher\",\"voorletters\": \"W G\","
                   "\"plaats\": \"Veendam\",\"postcode\": \"9642 CZ\",\"adres\": \"Skager Rak 10\","
                   "\"merk\": \"CITROEN\",\"type\": \"DS5\",\"uitvoering\": \"KF RHC 8/P\","
                   "\"chassis\": \"VF7KFRHC8CS123456\",\"gewicht\": \"2265\","
                   "\"maxmassa\": \"1735\",\"massarijklaar\": \"0\",\"geldigheid\": \"20140101\","
                   "\"typegoedkeuring\": \"e2*2007/46*0156*01\",\"cilinhoud\": \"1997\","
                   "\"vermogen\": \"120\",\"vermogenmassa\": \"0\",\"zitplaatsen\": \"0\","
                   "\"staplaatsen\": \"0\",\"kleur\": \"BLAUW\","
                   "\"inschrijving\": \"2014-01-01T00:00:00Z\",\"deel1\": \"2014-01-01T00:00:00Z\","
                   "\"deel2\": \"2014-01-01T00:00:00Z\",\"docnr\": \"0093923884\"}");
        // Holder, address and make with letters above 0x80, each kept and decoded.
        QTest::newRow("card with diacritics")
            << QStringLiteral(VCARD_CARDS "/diacritics.card") << false
            << QStringLiteral(
                   "{\"kenteken\": \"ZT-413-N\",\"naam\": \"Müller-D'Hondt\","
                   "\"voorletters\": \"É.J.\",\"plaats\": \"Eindhoven\","
                   "\"postcode\": \"5614 AB\",\"adres\": \"Thérèsestraat 12\","
                   "\"merk\": \"Citroën\",\"type\": \"Berlingo\",\"uitvoering\": \"K9CYHX\","
                   "\"chassis\": \"VR7ECYHZRMJ512345\",\"gewicht\": \"1450\",\"maxmassa\": "
                   "\"2100\","
                   "\"massarijklaar\": \"1550\",\"geldigheid\": \"20310915\","
                   "\"typegoedkeuring\": \"e2*2007/46*0534*17\",\"cilinhoud\": \"1499\","
                   "\"vermogen\": \"96\",\"vermogenmassa\": \"0,06\",\"zitplaatsen\": \"7\","
                   "\"staplaatsen\": \"0\",\"kleur\": \"ROOD\","
                   "\"inschrijving\": \"2021-09-15T00:00:00Z\",\"deel1\": \"2023-03-02T00:00:00Z\","
                   "\"deel2\": \"2023-03-02T00:00:00Z\",\"docnr\": \"CD98765432\"}");
    }
    void recordOfEachCard() {
        QFETCH(QString, card);
        QFETCH(bool, made);
        QFETCH(QString, record);
        // The generated card is written into this folder, which QTemporaryDir removes when the
        // test ends.
        QTemporaryDir folder;
        if (made) {
            cardmaker::Made result;
            // makeCard returns an empty string on success, with the new card file's path in
            // result.
            QCOMPARE(cardmaker::makeCard(card, folder.path(), {}, &result), QString());
            card = result.cardFile;
        }
        const CardData data = readOf(card);
        // Every READ BINARY answer must end in 9000 before its data is fed to the record builder.
        for (const QByteArray &answer : data)
            QVERIFY(answer.endsWith(kStatusOk));
        RecordingReporter reporter;
        QCOMPARE(registrationRecord(data[0], data[1], data[2], reporter, kDutch), record);
        QCOMPARE(reporter.texts, QStringList());
    }

    void recordOfEmptyCardData() {
        RecordingReporter reporter;
        // With no data every tag is absent: number members become "0", text members stay empty,
        // and plaats, postcode and the dates are left out. adres is still written because an empty
        // country takes the non-Dutch path, as in the "nothing" address row.
        const QString record = registrationRecord({}, {}, {}, reporter, kDutch);
        QCOMPARE(
            recordKeys(record),
            QStringList({"kenteken",      "naam",        "voorletters",     "adres",     "merk",
                         "type",          "uitvoering",  "chassis",         "gewicht",   "maxmassa",
                         "massarijklaar", "geldigheid",  "typegoedkeuring", "cilinhoud", "vermogen",
                         "vermogenmassa", "zitplaatsen", "staplaatsen",     "kleur",     "docnr"}));
        const QJsonObject object = parsed(record);
        QCOMPARE(object.size(), 20);
        QCOMPARE(object.value("gewicht").toString(), QStringLiteral("0"));
        QCOMPARE(object.value("adres").toString(), QString());
        QCOMPARE(object.value("kenteken").toString(), QString());
        QVERIFY(reporter.texts.isEmpty());
    }

    void registrationNumberIsNotSearchedInTheFirst21Bytes() {
        // An 0x81 at position 21, the last one not searched, and a second one at 22.
        QByteArray a = QByteArray(20, 'x') + QByteArray("\x81\x81\x08") + QByteArray("HX-512-K");
        // The same reporter serves both calls, and QLocale::c() is used because only kenteken is
        // compared.
        RecordingReporter reporter;
        QCOMPARE(parsed(registrationRecord(a, {}, {}, reporter, QLocale::c()))
                     .value("kenteken")
                     .toString(),
                 QStringLiteral("HX-512-K"));
        // Now the only 0x81 is at position 21 and no registration number is found.
        a = QByteArray(20, 'x') + QByteArray("\x81\x08") + QByteArray("HX-512-K");
        // Had position 21 been searched, the 0x08 after it would have read the eight characters.
        // The empty kenteken shows that the search begins at position 22.
        QCOMPARE(parsed(registrationRecord(a, {}, {}, reporter, QLocale::c()))
                     .value("kenteken")
                     .toString(),
                 QString());
    }

    void missingDatesLeaveNoMember() {
        RecordingReporter reporter;
        // 7A 0B wraps only the deel1 date: 3 tag bytes, 1 length byte and 8 digits make 12 bytes.
        const QByteArray c = QByteArray::fromHex("7A0B") + tlv("9F8712", "20190611") + kStatusOk;
        const QString record = registrationRecord(sampleA(), sampleB(), c, reporter, QLocale::c());
        const QJsonObject object = parsed(record);
        QVERIFY(!object.contains("inschrijving"));
        QVERIFY(!object.contains("deel2"));
        QCOMPARE(object.value("deel1").toString(), QStringLiteral("2019-06-11T00:00:00Z"));
        // On the raw text, deel1 follows kleur directly, so the missing inschrijving leaves no
        // empty member or stray comma.
        QVERIFY(record.contains("\"kleur\": \"GRIJS\",\"deel1\": "));
    }

    void unreadableValuesAreReportedAndLeftOut() {
        // A street part too short for the address split, a number too large and a
        // date whose parts are no numbers: each is one report, and the rest stays.
        QByteArray a = sampleA();
        // The new street part "Dorp 1" has six characters, one too few for the split. The whole
        // text stays 29 characters long, so the element's length byte still fits.
        a.replace("Kerkstraat 5 1234 AB  Utrecht", "Dorp 1  Ee0123456789012345678");
        // "01250" and "1e999" are both five bytes long, so the element's length byte stays
        // correct.
        a.replace(tlv("8B", "01250"), tlv("8B", "1e999"));
        // "1.5e+10" is 7 bytes, so the element takes 3 + 1 + 7 = 11 bytes, which matches 0B.
        const QByteArray c = QByteArray::fromHex("7A0B") + tlv("9F8711", "1.5e+10") + kStatusOk;
        RecordingReporter reporter;
        const QString record = registrationRecord(a, sampleB(), c, reporter, QLocale::c());
        QCOMPARE(reporter.texts.size(), 3);
        for (const QString &text : reporter.texts)
            QVERIFY2(text.endsWith(labels::ScReadCard + QStringLiteral(" - 0")), qPrintable(text));
        const QJsonObject object = parsed(record);
        // The failed split drops adres but keeps the plaats and postcode it produced; the failed
        // number drops only gewicht.
        QVERIFY(!object.contains("adres"));
        QVERIFY(!object.contains("gewicht"));
        QVERIFY(!object.contains("inschrijving"));
        QCOMPARE(object.value("plaats").toString(), QStringLiteral("Ee0123456789012345678"));
        QCOMPARE(object.value("postcode").toString(), QStringLiteral("Dorp 1"));
        QCOMPARE(object.value("maxmassa").toString(), QStringLiteral("1800"));
    }

    void valuesThatWouldBreakTheRecord() {
        QByteArray a = sampleA();
        // The longer name needs no change to any template length, because only an element's own
        // length counts, as the "value runs past its template" row shows.
        a.replace(tlv("83", "Jansen"), tlv("83", "de \"Vries\" \\ Zn\r\n"));
        RecordingReporter reporter;
        const QJsonObject object =
            parsed(registrationRecord(a, sampleB(), sampleC(), reporter, QLocale::c()));
        QCOMPARE(object.value("naam").toString(), QStringLiteral("de \"Vries\" \\ Zn\r\n"));
        // All 25 members survive, so the quote, backslash and CR LF were escaped and did not break
        // the JSON.
        QCOMPARE(object.size(), 25);
    }

    // A letter above 0x80 in the holder's name is kept, and decoded from
    // Windows-1252 in the record; the rest of the record stays as it was.
    void letterAbove0x80_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ü FC") << QByteArray("M\xFCller-D'Hondt")
                              << QStringLiteral("Müller-D'Hondt");
        QTest::newRow("é E9") << QByteArray("Ren\xE9") << QStringLiteral("René");
        QTest::newRow("ö F6") << QByteArray("Sch\xF6n") << QStringLiteral("Schön");
        QTest::newRow("ç E7") << QByteArray("Fran\xE7ois") << QStringLiteral("François");
        QTest::newRow("Ø D8") << QByteArray("\xD8stergaard") << QStringLiteral("Østergaard");
        // 0x92 and the 0x80 below decode to a right quote and the euro sign, where Latin-1 would
        // give control characters.
        QTest::newRow("’ 92") << QByteArray("D\x92Hondt") << QStringLiteral("D’Hondt");
        QTest::newRow("€ 80") << QByteArray("Euro\x80") << QStringLiteral("Euro€");
        QTest::newRow("ÿ FF") << QByteArray("Ha\xFF"
                                            "s")
                              << QStringLiteral("Haÿs");
    }
    void letterAbove0x80() {
        QFETCH(QByteArray, name);
        QFETCH(QString, expected);
        QByteArray a = sampleA();
        a.replace(tlv("83", "Jansen"), tlv("83", name));
        qint16 start = 1;
        // SC_GetTagValue returns the raw bytes unchanged; decoding happens only in the record.
        QCOMPARE(SC_GetTagValue(a, QStringLiteral("83"), start), name);
        RecordingReporter reporter;
        // The expected record is sampleRecord with only the name replaced, escaped through
        // jsonString.
        QCOMPARE(registrationRecord(a, sampleB(), sampleC(), reporter, kDutch),
                 sampleRecord().replace(QStringLiteral("\"Jansen\""), jsonString(expected)));
        QVERIFY(reporter.texts.isEmpty());
    }

    // The rows expect SC_HexToByte to turn pairs of hex digits into bytes and return the count. An
    // odd last digit becomes a byte of its own (A4B gives A4 0B). The first pair that is not hex
    // stops the conversion with one report, and text longer than the buffer fills all 261 bytes
    // with one report.
    void hexToByte_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<bool>("reported");
        QTest::newRow("application selection")
            << "00A404000BA0000004564556522D303100"
            << QByteArray::fromHex("00A404000BA0000004564556522D303100") << false;
        QTest::newRow("lower case") << "00b0000000" << QByteArray::fromHex("00B0000000") << false;
        QTest::newRow("odd end is one digit") << "A4B" << QByteArray::fromHex("A40B") << false;
        QTest::newRow("empty") << "" << QByteArray() << false;
        QTest::newRow("not hexadecimal stops") << "00A4ZZ02" << QByteArray::fromHex("00A4") << true;
        // 600 digits would make 300 bytes, which is more than the 261-byte buffer holds.
        QTest::newRow("longer than the buffer")
            << QString(600, QLatin1Char('7')) << QByteArray(261, '\x77') << true;
    }
    void hexToByte() {
        QFETCH(QString, text);
        QFETCH(QByteArray, expected);
        QFETCH(bool, reported);
        // The buffer is zero-initialised, and only its first count bytes are compared.
        std::array<quint8, 261> buffer{};
        RecordingReporter reporter;
        const qint16 count = SC_HexToByte(text, buffer, reporter);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(buffer.data()), count), expected);
        QCOMPARE(reporter.texts.size(), reported ? 1 : 0);
        if (reported)
            QVERIFY(reporter.texts[0].contains(labels::ScHexToByte));
    }

    void answerBytes() {
        std::array<quint8, 259> buffer{};
        // Each byte is 255 - i mod 256, so the buffer starts FF FE FD and wraps back to FF at
        // index 256.
        for (size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = static_cast<quint8>(255 - i % 256);
        RecordingReporter reporter;
        const QByteArray some = tolvane::answerBytes(buffer, 3, reporter);
        QCOMPARE(some, QByteArray("\xFF\xFE\xFD"));
        // A count of zero, or a negative count as on the next line, gives empty bytes with no
        // report.
        QCOMPARE(tolvane::answerBytes(buffer, 0, reporter), QByteArray());
        QCOMPARE(tolvane::answerBytes(buffer, -4, reporter), QByteArray());
        QVERIFY(reporter.texts.isEmpty());
        // Beyond the buffer: what the buffer has, and a report.
        QCOMPARE(tolvane::answerBytes(buffer, 300, reporter).size(), 259);
        QCOMPARE(reporter.texts.size(), 1);
        QVERIFY(reporter.texts[0].contains(labels::ScByteToHex));
    }

    void textFileHoldsTheBytesAndALineEnd() {
        QTemporaryDir dir;
        const QString path = dir.filePath("Card_A.txt");
        {
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly));
            // The old 1000-byte contents must not remain after the shorter write below.
            old.write(QByteArray(1000, 'o'));
        }
        // The explicit size 8 keeps the zero bytes; NUL, bytes above 0x80 and an inner CR LF must
        // all reach the file as they are.
        const QByteArray bytes = QByteArray("\x00\x81\xFF"
                                            "A\r\n\x90\x00",
                                            8);
        WriteTextFile(path, bytes);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), bytes + "\r\n");
        // Nothing else is left in the folder (no temporary file).
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Card_A.txt"});

        // Even empty data yields a file holding only the line end.
        WriteTextFile(path, {});
        file.close();
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("\r\n"));

        // A path inside a folder that does not exist makes WriteTextFile throw Error.
        QVERIFY_THROWS_EXCEPTION(Error, WriteTextFile(dir.filePath("missing/Card_A.txt"), "x"));
    }

    void outputStageGoesOnPastAMissingFolder() {
        // Each card file that cannot be written is one report; the stage goes on.
        QTemporaryDir dir;
        RecordingReporter reporter;
        CardLink link;
        // The settings callback returns default Settings, and the output folder passed here does
        // not exist.
        CardReader reader(
            link, reporter, [] { return Settings(); }, dir.filePath("missing"), {}, QLocale::c());
        reader.outputStage(sampleA(), sampleB(), sampleC(), true);
        QCOMPARE(reporter.texts.size(), 3);
        for (const QString &text : reporter.texts)
            QVERIFY2(text.endsWith(labels::ScReadCard + QStringLiteral(" - 0")), qPrintable(text));
    }

    // The rows expect firstReaderName to take the first NUL-terminated entry of the buffer,
    // trimmed of spaces. A buffer without a NUL is read to its end, and a buffer of only spaces
    // gives an empty name.
    void firstReaderName_data() {
        QTest::addColumn<QByteArray>("buffer");
        QTest::addColumn<QString>("expected");
        QTest::newRow("two readers")
            << QByteArray("Virtual PCD 00 00\0Virtual PCD 00 01\0\0", 37) << "Virtual PCD 00 00";
        QTest::newRow("spaces around the name") << QByteArray("  Lezer 1  \0\0", 13) << "Lezer 1";
        QTest::newRow("nothing written") << QByteArray(255, ' ') << "";
        QTest::newRow("no NUL in the buffer")
            << QByteArray(" Lezer ") + QByteArray(248, ' ') << "Lezer";
    }
    void firstReaderName() {
        QFETCH(QByteArray, buffer);
        QFETCH(QString, expected);
        QCOMPARE(tolvane::firstReaderName(buffer.constData(), buffer.size()), expected);
    }
};

// This runs the tests without a GUI application object. The moc include supplies the Q_OBJECT code
// for a class declared in a .cpp file.
QTEST_GUILESS_MAIN(TestRecord)
#include "tst_record.moc"
