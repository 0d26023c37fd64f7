// Feeds the card data decoding arbitrary card data. The input holds card data A
// and B as backslash-terminated strings ("\\" is one backslash, a backslash
// followed by anything else ends the string) and C as the rest; the seeds are
// the made-up card of the virtual reader and variations of it.
//
// What the service relies on: the registration record is one JSON object whose
// members are the record's keys with text values, whatever the card holds. And
// the tag lookup gives the bytes that the length field after the tag announces,
// as far as the card data go, never the status word 90 00 that ends them.

#include "card/RegistrationRecord.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>

using namespace tolvane;

namespace {

class SilentReporter : public Reporter {
protected:
    void present(const QString &, MessageIcon) override {}
};

QByteArray bytes(const std::string &text) {
    return QByteArray(text.data(), qsizetype(text.size()));
}

void checkTagValue(const QByteArray &data, const QString &tag, qint16 start) {
    qint16 searchStart = start;
    const QByteArray value = SC_GetTagValue(data, tag, searchStart);
    if (start == 0 ? searchStart != 1 : searchStart != start)
        std::abort();
    if (value.isEmpty())
        return;
    const QByteArray tagBytes = QByteArray::fromHex(tag.toLatin1());
    const qsizetype found = data.indexOf(tagBytes, searchStart - 1);
    if (tagBytes.isEmpty() || searchStart < 1 || found < 0)
        std::abort();
    const qsizetype end =
        data.endsWith(QByteArray::fromHex("9000")) ? data.size() - 2 : data.size();
    qsizetype begin = found + tagBytes.size();
    if (begin >= end)
        std::abort();
    const auto first = static_cast<quint8>(data[begin++]);
    qsizetype length = first;
    if (first == 0x81 || first == 0x82) {
        if (begin + (first - 0x80) > end)
            std::abort();
        length = 0;
        for (int i = 0x80; i < first; ++i)
            length = (length << 8) | static_cast<quint8>(data[begin++]);
    } else if (first >= 0x80) {
        std::abort();
    }
    if (begin + value.size() > end || data.mid(begin, value.size()) != value ||
        value.size() != qMin(length, end - begin))
        std::abort();
}

const QSet<QString> kKeys = {
    "kenteken",  "naam",         "voorletters",   "plaats",      "postcode",
    "adres",     "merk",         "type",          "uitvoering",  "chassis",
    "gewicht",   "maxmassa",     "massarijklaar", "geldigheid",  "typegoedkeuring",
    "cilinhoud", "vermogen",     "vermogenmassa", "zitplaatsen", "staplaatsen",
    "kleur",     "inschrijving", "deel1",         "deel2",       "docnr"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const QByteArray a = bytes(provider.ConsumeRandomLengthString());
    const QByteArray b = bytes(provider.ConsumeRandomLengthString());
    const QByteArray c = bytes(provider.ConsumeRemainingBytesAsString());

    static const QLocale dutch(QLocale::Dutch, QLocale::Netherlands);
    SilentReporter reporter;
    const QString record = registrationRecord(a, b, c, reporter, dutch);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(record.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        std::abort();
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it)
        if (!kKeys.contains(it.key()) || !it.value().isString())
            std::abort();

    // The lookup with a tag and a search start taken from card data C: the tag
    // from its first bytes as hexadecimal text, the start from the two after.
    const QString tag = QString::fromLatin1(c.left(6).toHex());
    const qint16 start = c.size() >= 8 ? qint16((quint8(c[6]) << 8) | quint8(c[7])) : 1;
    checkTagValue(a, tag, start);
    checkTagValue(a, QString::fromLatin1(c.left(6)), start); // any text as the tag
    return 0;
}
