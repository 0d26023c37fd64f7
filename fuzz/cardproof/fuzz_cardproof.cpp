// Feeds the card verification what a false card could give. The input's first
// byte picks the file it replaces in the authority's specimen card (the security
// object, the chip key, EF.SecurityInfos, a certificate, a signature, the
// registration data A), its second whether the card has a security object at
// all; the rest is that file's bytes, and the chip's answer is the specimen's
// unless the file picked is the answer. The seeds are the specimen's own files.
//
// What holds whatever the card gives: nothing crashes, every verdict comes with
// its reasons, only a card with no fault is genuine, and a card whose security
// object was replaced is genuine only when what it signs is the specimen's (the
// parts a signature does not cover, such as how the signer is named, may differ:
// the proof rests on the signed list of files and hashes).
#include "card/CardVerifier.h"
#include "card/OpenSslHandles.h"

#include <QDir>
#include <QFile>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tolvane;

namespace {

QByteArray readFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        std::abort();
    return file.readAll();
}

struct Specimen {
    CardImage image;
    CardTrust trust;
    QDateTime at = QDateTime(QDate(2014, 1, 1), QTime(0, 0), Qt::UTC);

    Specimen() {
        for (const quint16 id :
             {0x000D, 0x001D, 0xC001, 0xC011, 0xD001, 0xD011, 0xD021, 0xE001, 0xE011})
            image.files.insert(
                id, readFile(
                        QStringLiteral(SPECIMEN "/%1.bin")
                            .arg(QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0')).toUpper())));
        for (const QByteArray &line :
             readFile(QStringLiteral(SPECIMEN "/aa-trace.txt")).split('\n')) {
            if (line.startsWith("challenge="))
                image.challenge = QByteArray::fromHex(line.mid(10));
            if (line.startsWith("answer="))
                image.answer = QByteArray::fromHex(line.mid(7));
        }
        QStringList problems;
        trust.addRootFolder(QStringLiteral(SPECIMEN "/csca"), &problems);
    }
};

// The content a security object signs: its list of files and their hashes.
QByteArray signedContent(const QByteArray &der) {
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    const openssl::Cms cms(d2i_CMS_ContentInfo(nullptr, &p, long(der.size())));
    ASN1_OCTET_STRING **content = cms ? CMS_get0_content(cms.get()) : nullptr;
    if (!content || !*content)
        return {};
    return QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(*content)),
                      ASN1_STRING_length(*content));
}

const quint16 kSlots[] = {0x001D, 0x000D, 0x000E, 0xC001, 0xE001, 0xD001, 0};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const Specimen specimen;
    if (size < 2)
        return 0;
    CardImage image = specimen.image;
    const quint16 slot = kSlots[data[0] % (sizeof kSlots / sizeof kSlots[0])];
    const bool securityObject = data[1] % 2 == 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    if (slot == 0)
        image.answer = bytes;
    else
        image.files.insert(slot, bytes);
    if (!securityObject) {
        image.files.remove(0x001D);
        image.absent << 0x001D;
    }

    const CardVerdict verdict = judgeCard(image, specimen.trust, specimen.at);
    const bool genuine = verdict.outcome == CardVerdict::Outcome::Genuine;
    if (verdict.outcome == CardVerdict::Outcome::Failed && verdict.faults.isEmpty())
        std::abort();
    if (genuine && (!verdict.faults.isEmpty() || verdict.route.isEmpty()))
        std::abort();
    if (!genuine && verdict.details.isEmpty())
        std::abort();
    if (genuine && securityObject && slot == 0x001D &&
        signedContent(bytes) != signedContent(specimen.image.files.value(0x001D)))
        std::abort();
    securityObjectFiles(bytes);
    checkActiveAuthentication(bytes, QByteArray(), image.challenge, image.answer);
    return 0;
}
