/*
 * Checks a chip's answer to an active-authentication challenge against the public key stored in
 * EF.AA. checkActive takes the SubjectPublicKeyInfo from EF.AA and picks a path by key type. RSA
 * answers go through a raw public operation and an ISO 9796-2 scheme 1 parse. EC answers are
 * turned from plain R || S into DER and verified with the hash EF.SecurityInfos names. Each path
 * fills an ActiveCheck: its method names key size and scheme for the log, and its problem stays
 * empty only when the answer proves the key. checkActiveAuthentication passes on the problem text
 * alone.
 */
#include "card/ChipProof.h"

#include "card/Asn1Reading.h"
#include "card/CardVerifier.h"

#include <QMap>

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <utility>

namespace tolvane {

namespace verifier {

namespace {

// Active authentication in EF.SecurityInfos, and the plain ECDSA algorithms.
const char kActiveAuthenticationInfo[] = "2.23.136.1.1.5";
const char kEcdsaPlainPrefix[] = "0.4.0.127.0.7.1.1.4.1.";

// The hash of an ECDSA chip's plain signatures, from EF.SecurityInfos; SHA-256
// when the card has none. Null when the card names an algorithm we do not know.
const EVP_MD *plainEcdsaHash(const QByteArray &securityInfos, QString *algorithm) {
    *algorithm = QStringLiteral("ecdsa-plain-SHA256");
    // Without SecurityInfos no parse is tried; SHA-256 is the default.
    if (securityInfos.isEmpty())
        return EVP_sha256();
    // The content of application tag 14 is parsed as a DER SET of SecurityInfo entries; bytes that
    // do not parse give null, the same as an unknown algorithm.
    const QByteArray set = applicationContent(securityInfos, 14);
    const unsigned char *p = bytesOf(set);
    Sequence infos(d2i_ASN1_SET_ANY(nullptr, &p, long(set.size())));
    if (!infos)
        return nullptr;
    // Only entries whose first element is the active authentication OID count, and the first such
    // entry decides.
    for (int i = 0; i < sk_ASN1_TYPE_num(infos.get()); ++i) {
        const Sequence info = parseSequence(sk_ASN1_TYPE_value(infos.get(), i));
        const ASN1_TYPE *protocol = elementAt(info, 0, V_ASN1_OBJECT);
        const ASN1_TYPE *name = elementAt(info, 2, V_ASN1_OBJECT);
        // Entries without an object identifier as first and third element are skipped, not
        // rejected.
        if (!protocol || !name ||
            objectText(protocol->value.object) != QLatin1String(kActiveAuthenticationInfo))
            continue;
        const QString oid = objectText(name->value.object);
        *algorithm = oid;
        if (!oid.startsWith(QLatin1String(kEcdsaPlainPrefix)))
            return nullptr;
        // sizeof counts the closing NUL: 23 − 1 = 22 characters skip exactly the prefix, leaving
        // the last arc, such as "3".
        const QString last = oid.mid(qsizetype(sizeof kEcdsaPlainPrefix) - 1);
        static const QMap<QString, std::pair<const char *, const EVP_MD *(*)()>> kHashes{
            {QStringLiteral("1"), {"SHA1", EVP_sha1}},
            {QStringLiteral("2"), {"SHA224", EVP_sha224}},
            {QStringLiteral("3"), {"SHA256", EVP_sha256}},
            {QStringLiteral("4"), {"SHA384", EVP_sha384}},
            {QStringLiteral("5"), {"SHA512", EVP_sha512}}};
        // An arc outside the table, such as "6" or "3.1", gives null.
        if (!kHashes.contains(last))
            return nullptr;
        *algorithm = QStringLiteral("ecdsa-plain-") + QLatin1String(kHashes.value(last).first);
        return kHashes.value(last).second();
    }
    // A set without an active authentication entry keeps the SHA-256 default.
    return EVP_sha256();
}

// ISO 9796-2 hash identifiers in a two-byte trailer (xx CC).
const EVP_MD *trailerHash(quint8 id) {
    // An identifier not listed gives null, which checkRsaAnswer reports as an answer not in ISO
    // 9796-2 form.
    switch (id) {
    case 0x33:
        return EVP_sha1();
    case 0x34:
        return EVP_sha256();
    case 0x35:
        return EVP_sha512();
    case 0x36:
        return EVP_sha384();
    case 0x38:
        return EVP_sha224();
    default:
        return nullptr;
    }
}

// Recovers the RSA message and checks its layout: 6A, then M1, then hash(M1 || challenge), then a
// one- or two-byte trailer.
ActiveCheck checkRsaAnswer(EVP_PKEY *key, const QByteArray &challenge, const QByteArray &answer) {
    ActiveCheck check;
    check.method = QStringLiteral("RSA-%1, ISO 9796-2").arg(EVP_PKEY_get_bits(key));
    const int size = EVP_PKEY_get_size(key);
    // The answer must be exactly as long as the modulus: a 1024-bit key answers with 128 bytes.
    if (answer.size() != size) {
        check.problem =
            QStringLiteral("antwoord van %1 bytes, verwacht %2").arg(answer.size()).arg(size);
        return check;
    }
    // The public operation alone (no padding): ISO 9796-2 recovers the message.
    KeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    // The buffer has the modulus size; length is the room on the way in and the recovered size on
    // the way out.
    QByteArray message(size, '\0');
    size_t length = size_t(size);
    // Any failing step puts OpenSSL's error text into the problem through sslError.
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_verify_recover(ctx.get(), reinterpret_cast<unsigned char *>(message.data()),
                                &length, bytesOf(answer), size_t(answer.size())) != 1) {
        check.problem = QStringLiteral("antwoord niet te openen met de sleutel van de chip (%1)")
                            .arg(sslError());
        return check;
    }
    // The recovered message can be shorter than the modulus, so only the written bytes are kept.
    message.truncate(qsizetype(length));
    const auto at = [&](qsizetype i) { return quint8(message[i]); };
    // 6A: partial message recovery, M1 follows; the trailer BC means SHA-1, xx CC
    // names the hash.
    const EVP_MD *md = nullptr;
    qsizetype trailer = 0;
    // A final BC means SHA-1 with a one-byte trailer; a final CC takes the hash from the byte
    // before it, a two-byte trailer.
    if (message.size() >= 2 && at(message.size() - 1) == 0xBC) {
        md = EVP_sha1();
        trailer = 1;
    } else if (message.size() >= 2 && at(message.size() - 1) == 0xCC) {
        md = trailerHash(at(message.size() - 2));
        trailer = 2;
    }
    const qsizetype hashSize = md ? EVP_MD_get_size(md) : 0;
    // The minimum size follows from the hash: SHA-256 with a two-byte trailer needs 1 + 32 + 2 =
    // 35 bytes, which leaves M1 empty.
    if (message.isEmpty() || at(0) != 0x6A || !md || message.size() < 1 + hashSize + trailer) {
        check.problem = QStringLiteral("het antwoord heeft niet de vorm van ISO 9796-2");
        return check;
    }
    // For a 128-byte message with SHA-1 and trailer BC, M1 is bytes 1 to 106 and the hash is bytes
    // 107 to 126.
    const QByteArray m1 = message.mid(1, message.size() - 1 - hashSize - trailer);
    const QByteArray hash = message.mid(message.size() - trailer - hashSize, hashSize);
    if (!sameBytes(digest(md, m1, challenge), hash))
        check.problem = QStringLiteral("het antwoord hoort niet bij de uitdaging");
    return check;
}

ActiveCheck checkEcAnswer(EVP_PKEY *key, const QByteArray &securityInfos,
                          const QByteArray &challenge, const QByteArray &answer) {
    ActiveCheck check;
    QString algorithm;
    const EVP_MD *md = plainEcdsaHash(securityInfos, &algorithm);
    check.method = QStringLiteral("ECDSA-%1, %2").arg(EVP_PKEY_get_bits(key)).arg(algorithm);
    if (!md) {
        check.problem = QStringLiteral("onbekend algoritme %1 in EF.SecurityInfos").arg(algorithm);
        return check;
    }
    // OpenSSL verifies DER-encoded ECDSA signatures; an answer plainToDer cannot convert counts as
    // a bad signature.
    const QByteArray der = plainToDer(answer);
    MdCtx ctx(EVP_MD_CTX_new());
    // EVP_DigestVerify hashes the challenge itself with md, so the raw challenge goes in.
    if (der.isEmpty() || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
        EVP_DigestVerify(ctx.get(), bytesOf(der), size_t(der.size()), bytesOf(challenge),
                         size_t(challenge.size())) != 1) {
        // A failed verify leaves nothing on OpenSSL's error queue for later calls on this thread.
        ERR_clear_error();
        check.problem = QStringLiteral("de handtekening over de uitdaging klopt niet");
    }
    return check;
}

} // namespace

ActiveCheck checkActive(const QByteArray &efAa, const QByteArray &securityInfos,
                        const QByteArray &challenge, const QByteArray &answer) {
    // EF.AA holds the SubjectPublicKeyInfo in application tag 15; d2i_PUBKEY moves p past what it
    // reads.
    const QByteArray spki = applicationContent(efAa, 15);
    const unsigned char *p = bytesOf(spki);
    const Key key(spki.isEmpty() ? nullptr : d2i_PUBKEY(nullptr, &p, long(spki.size())));
    // A failed parse would leave errors queued; they are dropped whether or not a key came out.
    ERR_clear_error();
    if (!key)
        return {QStringLiteral("EF.AA bevat geen leesbare sleutel"), QString()};
    // The key is checked first, so an unreadable EF.AA is reported even when the challenge or
    // answer is empty too.
    if (challenge.isEmpty() || answer.isEmpty())
        return {QStringLiteral("geen uitdaging of geen antwoord"), QString()};
    // These early returns leave method empty; only the RSA and EC paths name a scheme.
    switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
        return checkRsaAnswer(key.get(), challenge, answer);
    case EVP_PKEY_EC:
        return checkEcAnswer(key.get(), securityInfos, challenge, answer);
    default:
        return {QStringLiteral("EF.AA bevat een sleutel van een onbekend soort"), QString()};
    }
}

} // namespace verifier

// Empty means the answer proves the key.
QString checkActiveAuthentication(const QByteArray &efAa, const QByteArray &securityInfos,
                                  const QByteArray &challenge, const QByteArray &answer) {
    return verifier::checkActive(efAa, securityInfos, challenge, answer).problem;
}

} // namespace tolvane
