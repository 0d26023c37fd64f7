/*
 * Small OpenSSL helpers for the card check: memory BIOs, error text, certificate names and dates,
 * two-part digests, constant-time comparison, DER SEQUENCE and application-tag parsing, and
 * conversion of plain ECDSA signatures to DER. The functions share no state and do not call one
 * another, apart from the second parseSequence calling the first and bytesOf being used
 * throughout. On failure they give an empty or null value, or a fixed text, and never throw.
 * OpenSSL objects they create are held in the handle types Bio, MdCtx, Sequence and EcSig.
 */
#include "card/Asn1Reading.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

namespace tolvane::verifier {

// A view for OpenSSL's unsigned char interfaces; it is valid only while bytes is unchanged.
const unsigned char *bytesOf(const QByteArray &bytes) {
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

Bio memoryBio(const QByteArray &bytes) {
    // BIO_new_mem_buf takes an int length, hence the cast.
    return Bio(BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size())));
}

QByteArray bioBytes(BIO *bio) {
    char *data = nullptr;
    // BIO_get_mem_data points into the BIO's own buffer; the QByteArray copies it, so the result
    // outlives the BIO.
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? QByteArray(data, length) : QByteArray();
}

QString sslError() {
    unsigned long code = 0;
    unsigned long last = 0;
    // ERR_get_error pops the oldest error first, so the last code taken is the most recent one,
    // and the queue ends empty.
    while ((code = ERR_get_error()) != 0)
        last = code;
    // An empty queue gives a fixed text rather than an empty string.
    if (last == 0)
        return QStringLiteral("onbekende fout");
    char text[256];
    // ERR_error_string_n truncates the text to fit the buffer and ends it with a NUL.
    ERR_error_string_n(last, text, sizeof text);
    return QString::fromLatin1(text);
}

QString objectText(const ASN1_OBJECT *object) {
    char text[128];
    // The last argument 1 forces dotted numeric form. OBJ_obj2txt returns the full length needed,
    // so a length of 128 or more means the text was cut off, and an empty string is returned
    // instead.
    const int length = OBJ_obj2txt(text, sizeof text, object, 1);
    return length > 0 && length < int(sizeof text) ? QString::fromLatin1(text) : QString();
}

QString commonName(const X509_NAME *name) {
    // Searching from -1 finds the first common-name entry; any later ones are ignored.
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0)
        return QStringLiteral("(zonder naam)");
    unsigned char *utf8 = nullptr;
    const int length =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    // A negative length means the entry could not be converted to UTF-8.
    if (length < 0)
        return QStringLiteral("(onleesbare naam)");
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(utf8), length);
    // ASN1_STRING_to_UTF8 allocated the buffer; it is freed once the QString holds a copy.
    OPENSSL_free(utf8);
    return text;
}

QString describe(X509 *cert) {
    return QStringLiteral("%1 (uitgegeven door %2)")
        .arg(commonName(X509_get_subject_name(cert)), commonName(X509_get_issuer_name(cert)));
}

QString dateText(const ASN1_TIME *time) {
    tm parts{};
    // A null time, or one OpenSSL cannot convert, gives "?".
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return QStringLiteral("?");
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    return QStringLiteral("%1-%2-%3")
        .arg(parts.tm_year + 1900, 4, 10, QLatin1Char('0'))
        .arg(parts.tm_mon + 1, 2, 10, QLatin1Char('0'))
        .arg(parts.tm_mday, 2, 10, QLatin1Char('0'));
}

QByteArray digest(const EVP_MD *md, const QByteArray &first, const QByteArray &second) {
    // Any failing step, including a failed allocation, gives an empty result, which sameBytes
    // never accepts.
    MdCtx ctx(EVP_MD_CTX_new());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), first.constData(), size_t(first.size())) != 1 ||
        EVP_DigestUpdate(ctx.get(), second.constData(), size_t(second.size())) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out, &length) != 1)
        return {};
    return QByteArray(reinterpret_cast<const char *>(out), length);
}

bool sameBytes(const QByteArray &a, const QByteArray &b) {
    // Empty input never counts as equal, so a failed digest cannot match an empty expected value.
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return !a.isEmpty() && a.size() == b.size() &&
           CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

Sequence parseSequence(const unsigned char *data, long length) {
    const unsigned char *p = data;
    // d2i advances p past what it parsed. Bytes left after the SEQUENCE make the result null.
    Sequence sequence(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, length));
    if (sequence && p != data + length)
        sequence.reset();
    return sequence;
}

Sequence parseSequence(const ASN1_TYPE *element) {
    // Only an element that is a SEQUENCE with content is parsed again from its DER bytes.
    if (!element || element->type != V_ASN1_SEQUENCE || !element->value.sequence)
        return {};
    return parseSequence(element->value.sequence->data, element->value.sequence->length);
}

const ASN1_TYPE *elementAt(const Sequence &sequence, int index, int type) {
    if (!sequence || index >= sk_ASN1_TYPE_num(sequence.get()))
        return nullptr;
    const ASN1_TYPE *element = sk_ASN1_TYPE_value(sequence.get(), index);
    // A wrong type gives null, so one check by callers covers both presence and type.
    return element && element->type == type ? element : nullptr;
}

QByteArray octets(const ASN1_STRING *string) {
    return QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(string)),
                      ASN1_STRING_length(string));
}

QByteArray applicationContent(const QByteArray &bytes, int tag) {
    const unsigned char *p = bytesOf(bytes);
    long length = 0;
    int foundTag = 0;
    int foundClass = 0;
    // ASN1_get_object reads one tag and length, and leaves p at the content.
    const int flags = ASN1_get_object(&p, &length, &foundTag, &foundClass, long(bytes.size()));
    // In the returned flags, 0x80 marks a parse error and 0x01 an indefinite length, which has no
    // length to copy. Bytes after the object are ignored.
    if ((flags & 0x80) || (flags & 0x01) || foundTag != tag || foundClass != V_ASN1_APPLICATION)
        return {};
    return QByteArray(reinterpret_cast<const char *>(p), length);
}

QByteArray plainToDer(const QByteArray &plain) {
    // R and S have equal length, so the input must be non-empty and of even size.
    if (plain.isEmpty() || plain.size() % 2 != 0)
        return {};
    const int half = int(plain.size() / 2);
    // For 64 bytes, R is the first 32 and S the last 32, each read as an unsigned big-endian
    // number.
    BIGNUM *r = BN_bin2bn(bytesOf(plain), half, nullptr);
    BIGNUM *s = BN_bin2bn(bytesOf(plain) + half, half, nullptr);
    EcSig sig(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes r and s only when it succeeds; on any failure they are freed here
    // (BN_free accepts null).
    if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    // A call with a null output measures the encoding; the second call writes it into a buffer of
    // that size.
    const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (length <= 0)
        return {};
    QByteArray der(length, '\0');
    unsigned char *out = reinterpret_cast<unsigned char *>(der.data());
    i2d_ECDSA_SIG(sig.get(), &out);
    return der;
}

bool isDerSignature(const QByteArray &bytes) {
    const unsigned char *p = bytesOf(bytes);
    const EcSig sig(d2i_ECDSA_SIG(nullptr, &p, long(bytes.size())));
    // The signature must take up the whole input; trailing bytes make it false.
    return sig && p == bytesOf(bytes) + bytes.size();
}

} // namespace tolvane::verifier
