#include "card/CardVerifier.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <vector>

namespace tolvane {

namespace {

template <typename T, void (*Free)(T *)> struct Deleter {
    void operator()(T *p) const { Free(p); }
};
template <typename T, void (*Free)(T *)> using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using Bio = Owned<BIO, BIO_free_all>;
using Cert = Owned<X509, X509_free>;
using Crl = Owned<X509_CRL, X509_CRL_free>;
using Cms = Owned<CMS_ContentInfo, CMS_ContentInfo_free>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using KeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using Store = Owned<X509_STORE, X509_STORE_free>;
using StoreCtx = Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using Algor = Owned<X509_ALGOR, X509_ALGOR_free>;
using EcSig = Owned<ECDSA_SIG, ECDSA_SIG_free>;

struct SequenceFree {
    void operator()(ASN1_SEQUENCE_ANY *s) const { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
};
using Sequence = std::unique_ptr<ASN1_SEQUENCE_ANY, SequenceFree>;

// The security object's content type: RDW's registration card security object.
const char kRegistrationSecurityObject[] = "2.16.528.1.1010.3.1.1";
// Active authentication in EF.SecurityInfos, and the plain ECDSA algorithms.
const char kActiveAuthenticationInfo[] = "2.23.136.1.1.5";
const char kEcdsaPlainPrefix[] = "0.4.0.127.0.7.1.1.4.1.";

// Files hold at most what READ BINARY can reach (offsets up to 7F FF); larger
// input is no card file.
constexpr qsizetype kMaxFile = 0x8000;

const unsigned char *bytesOf(const QByteArray &bytes) {
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

Bio memoryBio(const QByteArray &bytes) {
    return Bio(BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size())));
}

QByteArray bioBytes(BIO *bio) {
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? QByteArray(data, length) : QByteArray();
}

// The latest OpenSSL error of this thread, as text; the queue is emptied.
QString sslError() {
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0)
        last = code;
    if (last == 0)
        return QStringLiteral("onbekende fout");
    char text[256];
    ERR_error_string_n(last, text, sizeof text);
    return QString::fromLatin1(text);
}

QString objectText(const ASN1_OBJECT *object) {
    char text[128];
    const int length = OBJ_obj2txt(text, sizeof text, object, 1);
    return length > 0 && length < int(sizeof text) ? QString::fromLatin1(text) : QString();
}

QString commonName(const X509_NAME *name) {
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0)
        return QStringLiteral("(zonder naam)");
    unsigned char *utf8 = nullptr;
    const int length =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (length < 0)
        return QStringLiteral("(onleesbare naam)");
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(utf8), length);
    OPENSSL_free(utf8);
    return text;
}

QString describe(X509 *cert) {
    return QStringLiteral("%1 (uitgegeven door %2)")
        .arg(commonName(X509_get_subject_name(cert)), commonName(X509_get_issuer_name(cert)));
}

QString dateText(const ASN1_TIME *time) {
    tm parts{};
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return QStringLiteral("?");
    return QStringLiteral("%1-%2-%3")
        .arg(parts.tm_year + 1900, 4, 10, QLatin1Char('0'))
        .arg(parts.tm_mon + 1, 2, 10, QLatin1Char('0'))
        .arg(parts.tm_mday, 2, 10, QLatin1Char('0'));
}

QByteArray digest(const EVP_MD *md, const QByteArray &first, const QByteArray &second = {}) {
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
    return !a.isEmpty() && a.size() == b.size() &&
           CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

// A DER SEQUENCE of any elements, taking the whole input.
Sequence parseSequence(const unsigned char *data, long length) {
    const unsigned char *p = data;
    Sequence sequence(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, length));
    if (sequence && p != data + length)
        sequence.reset();
    return sequence;
}

Sequence parseSequence(const ASN1_TYPE *element) {
    if (!element || element->type != V_ASN1_SEQUENCE || !element->value.sequence)
        return {};
    return parseSequence(element->value.sequence->data, element->value.sequence->length);
}

const ASN1_TYPE *elementAt(const Sequence &sequence, int index, int type) {
    if (!sequence || index >= sk_ASN1_TYPE_num(sequence.get()))
        return nullptr;
    const ASN1_TYPE *element = sk_ASN1_TYPE_value(sequence.get(), index);
    return element && element->type == type ? element : nullptr;
}

QByteArray octets(const ASN1_STRING *string) {
    return QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(string)),
                      ASN1_STRING_length(string));
}

// The content of a BER-TLV object with the given application tag (6E, 6F): the
// bytes inside it. Empty when the bytes hold something else.
QByteArray applicationContent(const QByteArray &bytes, int tag) {
    const unsigned char *p = bytesOf(bytes);
    long length = 0;
    int foundTag = 0;
    int foundClass = 0;
    const int flags = ASN1_get_object(&p, &length, &foundTag, &foundClass, long(bytes.size()));
    if ((flags & 0x80) || (flags & 0x01) || foundTag != tag || foundClass != V_ASN1_APPLICATION)
        return {};
    return QByteArray(reinterpret_cast<const char *>(p), length);
}

// The list of file hashes in a security object's content (RDWIdsSecurityObject):
// SEQUENCE { version, hash AlgorithmIdentifier, SEQUENCE OF SEQUENCE { file id,
// hash } }.
struct HashList {
    const EVP_MD *md = nullptr;
    QList<quint16> order;
    QMap<quint16, QByteArray> hashes;
    QString problem; // empty when the list was read
};

HashList parseHashList(const QByteArray &content) {
    HashList list;
    const Sequence top = parseSequence(bytesOf(content), long(content.size()));
    const ASN1_TYPE *algorithm = elementAt(top, 1, V_ASN1_SEQUENCE);
    const Sequence entries = parseSequence(elementAt(top, 2, V_ASN1_SEQUENCE));
    if (!elementAt(top, 0, V_ASN1_INTEGER) || !algorithm || !entries) {
        list.problem = QStringLiteral("de inhoud van het beveiligingsobject is onleesbaar");
        return list;
    }
    const unsigned char *p = algorithm->value.sequence->data;
    const Algor algor(d2i_X509_ALGOR(nullptr, &p, algorithm->value.sequence->length));
    const ASN1_OBJECT *object = nullptr;
    if (algor)
        X509_ALGOR_get0(&object, nullptr, nullptr, algor.get());
    list.md = object ? EVP_get_digestbyobj(object) : nullptr;
    if (!list.md) {
        list.problem = QStringLiteral("onbekend hashalgoritme in het beveiligingsobject");
        return list;
    }
    const int hashSize = EVP_MD_get_size(list.md);
    for (int i = 0; i < sk_ASN1_TYPE_num(entries.get()); ++i) {
        const Sequence entry = parseSequence(sk_ASN1_TYPE_value(entries.get(), i));
        const ASN1_TYPE *id = elementAt(entry, 0, V_ASN1_OCTET_STRING);
        const ASN1_TYPE *hash = elementAt(entry, 1, V_ASN1_OCTET_STRING);
        if (!id || !hash || sk_ASN1_TYPE_num(entry.get()) != 2 ||
            ASN1_STRING_length(id->value.octet_string) != 2 ||
            ASN1_STRING_length(hash->value.octet_string) != hashSize) {
            list.problem = QStringLiteral("een regel van het beveiligingsobject is onleesbaar");
            return list;
        }
        const QByteArray idBytes = octets(id->value.octet_string);
        const quint16 file =
            quint16((quint8(idBytes[0]) << 8) | quint8(idBytes[1])); // big-endian file id
        if (list.hashes.contains(file)) {
            list.problem =
                QStringLiteral("%1 staat twee keer in het beveiligingsobject").arg(fileName(file));
            return list;
        }
        list.order << file;
        list.hashes.insert(file, octets(hash->value.octet_string));
    }
    return list;
}

Cms parseCms(const QByteArray &bytes) {
    const unsigned char *p = bytesOf(bytes);
    return Cms(d2i_CMS_ContentInfo(nullptr, &p, long(bytes.size())));
}

// What the chain of a signer's certificate showed beyond success or failure.
struct ChainNotes {
    bool signerExpired = false;
    bool listExpired = false;
    bool listNotYetValid = false;
    bool noListForIssuer = false;
};

// A signer certificate past its end date still proves the cards it signed, as
// the issuing authority's own reader holds; and a revocation list that is out of
// date, or none for this issuer, still leaves the rest of the chain to decide.
int tolerate(int ok, X509_STORE_CTX *ctx) {
    if (ok)
        return ok;
    auto *notes = static_cast<ChainNotes *>(X509_STORE_CTX_get_app_data(ctx));
    switch (X509_STORE_CTX_get_error(ctx)) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        if (X509_STORE_CTX_get_error_depth(ctx) != 0)
            return 0;
        notes->signerExpired = true;
        return 1;
    case X509_V_ERR_CRL_HAS_EXPIRED:
        notes->listExpired = true;
        return 1;
    case X509_V_ERR_CRL_NOT_YET_VALID:
        notes->listNotYetValid = true;
        return 1;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
        notes->noListForIssuer = true;
        return 1;
    default:
        return 0;
    }
}

// The document signer's certificate against the trusted roots and lists.
struct SignerCheck {
    std::optional<CardFault> fault;
    QString detail;
    QStringList notes;
};

SignerCheck checkSigner(X509 *cert, const CardTrust &trust, const std::optional<QDateTime> &at);

} // namespace

struct CardTrust::Data {
    std::vector<Cert> roots;
    std::vector<Crl> lists;
    Store store{X509_STORE_new()};

    void rebuild() {
        store.reset(X509_STORE_new());
        for (const Cert &root : roots)
            X509_STORE_add_cert(store.get(), root.get());
        for (const Crl &list : lists)
            X509_STORE_add_crl(store.get(), list.get());
    }
};

namespace {

SignerCheck checkSigner(X509 *cert, const CardTrust &trust, const std::optional<QDateTime> &at) {
    SignerCheck check;
    const CardTrust::Data &data = trust.data();
    if ((X509_get_extension_flags(cert) & EXFLAG_KUSAGE) &&
        !(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE)) {
        check.fault = CardFault::UnknownIssuer;
        check.detail = QStringLiteral("het certificaat van %1 is niet voor handtekeningen")
                           .arg(describe(cert));
        return check;
    }
    StoreCtx ctx(X509_STORE_CTX_new());
    ChainNotes notes;
    if (!ctx || X509_STORE_CTX_init(ctx.get(), data.store.get(), cert, nullptr) != 1) {
        check.fault = CardFault::UnknownIssuer;
        check.detail = sslError();
        return check;
    }
    if (!data.lists.empty())
        X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_CRL_CHECK);
    if (at)
        X509_STORE_CTX_set_time(ctx.get(), 0, time_t(at->toSecsSinceEpoch()));
    X509_STORE_CTX_set_app_data(ctx.get(), &notes);
    X509_STORE_CTX_set_verify_cb(ctx.get(), tolerate);
    if (X509_verify_cert(ctx.get()) != 1) {
        const int error = X509_STORE_CTX_get_error(ctx.get());
        check.fault =
            error == X509_V_ERR_CERT_REVOKED ? CardFault::Revoked : CardFault::UnknownIssuer;
        check.detail = QStringLiteral("%1: %2").arg(
            describe(cert), QString::fromLatin1(X509_verify_cert_error_string(error)));
        ERR_clear_error();
        return check;
    }
    if (notes.signerExpired)
        check.notes << QStringLiteral("certificaat van de ondertekenaar verlopen op %1 (de kaart "
                                      "blijft geldig)")
                           .arg(dateText(X509_get0_notAfter(cert)));
    if (notes.listExpired)
        check.notes << QStringLiteral("de intrekkingslijst is verlopen");
    if (notes.listNotYetValid)
        check.notes << QStringLiteral("de intrekkingslijst is nog niet geldig");
    if (notes.noListForIssuer)
        check.notes << QStringLiteral("geen intrekkingslijst voor %1")
                           .arg(commonName(X509_get_issuer_name(cert)));
    return check;
}

// The security object: its CMS signature, its signer's chain and its hash list.
struct SecurityObjectCheck {
    bool signatureValid = false; // the hash list is what the signer signed
    std::optional<CardFault> fault;
    QString detail;
    QString signer;
    QStringList notes;
    HashList list;
};

SecurityObjectCheck checkSecurityObject(const QByteArray &bytes, const CardTrust &trust,
                                        const std::optional<QDateTime> &at) {
    SecurityObjectCheck check;
    ERR_clear_error();
    const Cms cms = parseCms(bytes);
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        check.fault = CardFault::DataChanged;
        check.detail = QStringLiteral("het beveiligingsobject is geen CMS-handtekening");
        ERR_clear_error();
        return check;
    }
    const QString type = objectText(CMS_get0_eContentType(cms.get()));
    if (type != QLatin1String(kRegistrationSecurityObject)) {
        check.fault = CardFault::DataChanged;
        check.detail = QStringLiteral("het beveiligingsobject heeft inhoud van het soort %1")
                           .arg(type.isEmpty() ? QStringLiteral("?") : type);
        return check;
    }
    // First the signature alone (the signer's certificate is judged below, on its
    // own terms): the signed attributes, the message digest and the signature.
    const Bio content(BIO_new(BIO_s_mem()));
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, content.get(),
                   CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
        const int reason = ERR_GET_REASON(ERR_peek_last_error());
        const QString error = sslError();
        if (reason == CMS_R_SIGNER_CERTIFICATE_NOT_FOUND || reason == CMS_R_NO_SIGNERS) {
            check.fault = CardFault::UnknownIssuer;
            check.detail = QStringLiteral("het beveiligingsobject heeft geen certificaat van "
                                          "de ondertekenaar (%1)")
                               .arg(error);
        } else {
            check.fault = CardFault::DataChanged;
            check.detail =
                QStringLiteral("de handtekening van het beveiligingsobject klopt niet (%1)")
                    .arg(error);
        }
        return check;
    }
    STACK_OF(X509) *signers = CMS_get0_signers(cms.get());
    const int signerCount = signers ? sk_X509_num(signers) : 0;
    X509 *signer = signerCount == 1 ? sk_X509_value(signers, 0) : nullptr;
    if (signer)
        X509_up_ref(signer);
    const Cert signerCert(signer);
    sk_X509_free(signers);
    if (!signerCert) {
        check.fault = CardFault::DataChanged;
        check.detail = QStringLiteral("het beveiligingsobject heeft %1 ondertekenaars in plaats "
                                      "van één")
                           .arg(signerCount);
        return check;
    }
    check.signatureValid = true;
    check.signer = describe(signerCert.get());
    check.list = parseHashList(bioBytes(content.get()));
    if (!check.list.problem.isEmpty()) {
        check.signatureValid = false;
        check.fault = CardFault::DataChanged;
        check.detail = check.list.problem;
        return check;
    }
    SignerCheck chain = checkSigner(signerCert.get(), trust, at);
    check.fault = chain.fault;
    check.detail = chain.detail;
    check.notes = chain.notes;
    return check;
}

QByteArray plainToDer(const QByteArray &plain) {
    if (plain.isEmpty() || plain.size() % 2 != 0)
        return {};
    const int half = int(plain.size() / 2);
    BIGNUM *r = BN_bin2bn(bytesOf(plain), half, nullptr);
    BIGNUM *s = BN_bin2bn(bytesOf(plain) + half, half, nullptr);
    EcSig sig(ECDSA_SIG_new());
    if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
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
    return sig && p == bytesOf(bytes) + bytes.size();
}

// The hash of an ECDSA chip's plain signatures, from EF.SecurityInfos; SHA-256
// when the card has none. Null when the card names an algorithm we do not know.
const EVP_MD *plainEcdsaHash(const QByteArray &securityInfos, QString *algorithm) {
    *algorithm = QStringLiteral("ecdsa-plain-SHA256");
    if (securityInfos.isEmpty())
        return EVP_sha256();
    const QByteArray set = applicationContent(securityInfos, 14);
    const unsigned char *p = bytesOf(set);
    Sequence infos(d2i_ASN1_SET_ANY(nullptr, &p, long(set.size())));
    if (!infos)
        return nullptr;
    for (int i = 0; i < sk_ASN1_TYPE_num(infos.get()); ++i) {
        const Sequence info = parseSequence(sk_ASN1_TYPE_value(infos.get(), i));
        const ASN1_TYPE *protocol = elementAt(info, 0, V_ASN1_OBJECT);
        const ASN1_TYPE *name = elementAt(info, 2, V_ASN1_OBJECT);
        if (!protocol || !name ||
            objectText(protocol->value.object) != QLatin1String(kActiveAuthenticationInfo))
            continue;
        const QString oid = objectText(name->value.object);
        *algorithm = oid;
        if (!oid.startsWith(QLatin1String(kEcdsaPlainPrefix)))
            return nullptr;
        const QString last = oid.mid(qsizetype(sizeof kEcdsaPlainPrefix) - 1);
        static const QMap<QString, std::pair<const char *, const EVP_MD *(*)()>> kHashes{
            {QStringLiteral("1"), {"SHA1", EVP_sha1}},
            {QStringLiteral("2"), {"SHA224", EVP_sha224}},
            {QStringLiteral("3"), {"SHA256", EVP_sha256}},
            {QStringLiteral("4"), {"SHA384", EVP_sha384}},
            {QStringLiteral("5"), {"SHA512", EVP_sha512}}};
        if (!kHashes.contains(last))
            return nullptr;
        *algorithm = QStringLiteral("ecdsa-plain-") + QLatin1String(kHashes.value(last).first);
        return kHashes.value(last).second();
    }
    return EVP_sha256();
}

// ISO 9796-2 hash identifiers in a two-byte trailer (xx CC).
const EVP_MD *trailerHash(quint8 id) {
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

struct ActiveCheck {
    QString problem; // empty: proven
    QString method;
};

ActiveCheck checkRsaAnswer(EVP_PKEY *key, const QByteArray &challenge, const QByteArray &answer) {
    ActiveCheck check;
    check.method = QStringLiteral("RSA-%1, ISO 9796-2").arg(EVP_PKEY_get_bits(key));
    const int size = EVP_PKEY_get_size(key);
    if (answer.size() != size) {
        check.problem =
            QStringLiteral("antwoord van %1 bytes, verwacht %2").arg(answer.size()).arg(size);
        return check;
    }
    // The public operation alone (no padding): ISO 9796-2 recovers the message.
    KeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    QByteArray message(size, '\0');
    size_t length = size_t(size);
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_verify_recover(ctx.get(), reinterpret_cast<unsigned char *>(message.data()),
                                &length, bytesOf(answer), size_t(answer.size())) != 1) {
        check.problem = QStringLiteral("antwoord niet te openen met de sleutel van de chip (%1)")
                            .arg(sslError());
        return check;
    }
    message.truncate(qsizetype(length));
    const auto at = [&](qsizetype i) { return quint8(message[i]); };
    // 6A: partial message recovery, M1 follows; the trailer BC means SHA-1, xx CC
    // names the hash.
    const EVP_MD *md = nullptr;
    qsizetype trailer = 0;
    if (message.size() >= 2 && at(message.size() - 1) == 0xBC) {
        md = EVP_sha1();
        trailer = 1;
    } else if (message.size() >= 2 && at(message.size() - 1) == 0xCC) {
        md = trailerHash(at(message.size() - 2));
        trailer = 2;
    }
    const qsizetype hashSize = md ? EVP_MD_get_size(md) : 0;
    if (message.isEmpty() || at(0) != 0x6A || !md || message.size() < 1 + hashSize + trailer) {
        check.problem = QStringLiteral("het antwoord heeft niet de vorm van ISO 9796-2");
        return check;
    }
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
    const QByteArray der = plainToDer(answer);
    MdCtx ctx(EVP_MD_CTX_new());
    if (der.isEmpty() || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
        EVP_DigestVerify(ctx.get(), bytesOf(der), size_t(der.size()), bytesOf(challenge),
                         size_t(challenge.size())) != 1) {
        ERR_clear_error();
        check.problem = QStringLiteral("de handtekening over de uitdaging klopt niet");
    }
    return check;
}

ActiveCheck checkActive(const QByteArray &efAa, const QByteArray &securityInfos,
                        const QByteArray &challenge, const QByteArray &answer) {
    const QByteArray spki = applicationContent(efAa, 15);
    const unsigned char *p = bytesOf(spki);
    const Key key(spki.isEmpty() ? nullptr : d2i_PUBKEY(nullptr, &p, long(spki.size())));
    ERR_clear_error();
    if (!key)
        return {QStringLiteral("EF.AA bevat geen leesbare sleutel"), QString()};
    if (challenge.isEmpty() || answer.isEmpty())
        return {QStringLiteral("geen uitdaging of geen antwoord"), QString()};
    switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
        return checkRsaAnswer(key.get(), challenge, answer);
    case EVP_PKEY_EC:
        return checkEcAnswer(key.get(), securityInfos, challenge, answer);
    default:
        return {QStringLiteral("EF.AA bevat een sleutel van een onbekend soort"), QString()};
    }
}

// Signature_A or _B: SEQUENCE { AlgorithmIdentifier, BIT STRING } over the whole
// of the registration file, with the key of the certificate beside it.
struct EuCheck {
    enum class Result { Verified, Mismatch, Untrusted, Revoked, Unusable };
    Result result = Result::Unusable;
    QString detail;
    QString signer;
    QStringList notes;
};

EuCheck checkEuSignature(const QByteArray &certificate, const QByteArray &signature,
                         const QByteArray &data, const CardTrust &trust,
                         const std::optional<QDateTime> &at) {
    EuCheck check;
    const unsigned char *p = bytesOf(certificate);
    const Cert cert(d2i_X509(nullptr, &p, long(certificate.size())));
    const Sequence parts = parseSequence(bytesOf(signature), long(signature.size()));
    const ASN1_TYPE *algorithm = elementAt(parts, 0, V_ASN1_SEQUENCE);
    const ASN1_TYPE *bits = elementAt(parts, 1, V_ASN1_BIT_STRING);
    ERR_clear_error();
    if (!cert || !algorithm || !bits) {
        check.detail = !cert ? QStringLiteral("geen leesbaar certificaat")
                             : QStringLiteral("geen leesbare handtekening");
        return check;
    }
    check.signer = describe(cert.get());
    const unsigned char *a = algorithm->value.sequence->data;
    const Algor algor(d2i_X509_ALGOR(nullptr, &a, algorithm->value.sequence->length));
    const ASN1_OBJECT *object = nullptr;
    if (algor)
        X509_ALGOR_get0(&object, nullptr, nullptr, algor.get());
    int mdNid = NID_undef;
    int keyNid = NID_undef;
    const EVP_MD *md = nullptr;
    if (object && OBJ_find_sigid_algs(OBJ_obj2nid(object), &mdNid, &keyNid) == 1)
        md = EVP_get_digestbynid(mdNid);
    EVP_PKEY *key = X509_get0_pubkey(cert.get());
    if (!md || !key) {
        check.detail = QStringLiteral("handtekening met een algoritme dat hier niet bekend is (%1)")
                           .arg(object ? objectText(object) : QStringLiteral("?"));
        ERR_clear_error();
        return check;
    }
    QByteArray sig = octets(bits->value.bit_string);
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC && !isDerSignature(sig))
        sig = plainToDer(sig);
    MdCtx ctx(EVP_MD_CTX_new());
    const bool valid = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
                       EVP_DigestVerify(ctx.get(), bytesOf(sig), size_t(sig.size()), bytesOf(data),
                                        size_t(data.size())) == 1;
    ERR_clear_error();
    if (!valid) {
        check.result = EuCheck::Result::Mismatch;
        check.detail = QStringLiteral("de handtekening klopt niet bij de gegevens");
        return check;
    }
    const SignerCheck chain = checkSigner(cert.get(), trust, at);
    check.notes = chain.notes;
    if (!chain.fault) {
        check.result = EuCheck::Result::Verified;
    } else {
        check.result = *chain.fault == CardFault::Revoked ? EuCheck::Result::Revoked
                                                          : EuCheck::Result::Untrusted;
        check.detail = chain.detail;
    }
    return check;
}

void judgePassive(const CardImage &image, const CardTrust &trust,
                  const std::optional<QDateTime> &at, CardVerdict &verdict) {
    using namespace cardfile;
    const SecurityObjectCheck object =
        checkSecurityObject(image.files.value(kSecurityObject), trust, at);
    verdict.signer = object.signer;
    if (object.fault)
        verdict.fail(*object.fault, object.detail);
    verdict.details << object.notes;
    if (!object.signatureValid)
        return; // the hashes are not the issuer's: nothing more to compare
    const HashList &list = object.list;
    QList<quint16> matched;
    for (const quint16 file : list.order) {
        if (!image.files.contains(file)) {
            const QString why = image.unreadable.value(
                file, image.absent.contains(file) ? QStringLiteral("de kaart heeft het niet")
                                                  : QStringLiteral("niet gelezen"));
            verdict.fail(CardFault::DataChanged,
                         QStringLiteral("%1 staat in het beveiligingsobject, maar %2")
                             .arg(fileName(file), why));
        } else if (!sameBytes(digest(list.md, image.files.value(file)), list.hashes.value(file))) {
            verdict.fail(
                CardFault::DataChanged,
                QStringLiteral("%1 wijkt af van het beveiligingsobject").arg(fileName(file)));
        } else {
            matched << file;
        }
    }
    for (const quint16 file : {kRegistrationA, kRegistrationB, kRegistrationC}) {
        if (!list.hashes.contains(file))
            verdict.fail(
                CardFault::DataChanged,
                QStringLiteral("%1 valt niet onder het beveiligingsobject").arg(fileName(file)));
    }
    if (!list.hashes.contains(kActiveAuthentication)) {
        verdict.route =
            QStringLiteral("beveiligingsobject (de kaart kent geen actieve authenticatie)");
        return;
    }
    if (!matched.contains(kActiveAuthentication) ||
        (list.hashes.contains(kSecurityInfos) && !matched.contains(kSecurityInfos)))
        return; // the chip's key is not the issuer's: told above
    if (image.answer.isEmpty()) {
        verdict.fail(CardFault::ChipCopied,
                     QStringLiteral("de chip gaf geen antwoord op de uitdaging (%1)")
                         .arg(image.answerProblem.isEmpty() ? QStringLiteral("leeg antwoord")
                                                            : image.answerProblem));
        return;
    }
    const ActiveCheck active =
        checkActive(image.files.value(kActiveAuthentication), image.files.value(kSecurityInfos),
                    image.challenge, image.answer);
    if (!active.problem.isEmpty()) {
        verdict.fail(CardFault::ChipCopied,
                     QStringLiteral("actieve authenticatie: %1").arg(active.problem));
        return;
    }
    verdict.route = QStringLiteral("beveiligingsobject en chip (%1)").arg(active.method);
}

void judgeForeign(const CardImage &image, const CardTrust &trust,
                  const std::optional<QDateTime> &at, CardVerdict &verdict) {
    using namespace cardfile;
    struct Pair {
        quint16 certificate, signature, data;
    };
    int verified = 0;
    QStringList unverifiable;
    for (const Pair &pair : {Pair{kSignerA, kSignatureA, kRegistrationA},
                             Pair{kSignerB, kSignatureB, kRegistrationB}}) {
        if (!image.files.contains(pair.data))
            continue;
        if (!image.files.contains(pair.certificate) || !image.files.contains(pair.signature)) {
            unverifiable
                << QStringLiteral("%1 heeft geen EU-handtekening").arg(fileName(pair.data));
            continue;
        }
        const EuCheck check =
            checkEuSignature(image.files.value(pair.certificate), image.files.value(pair.signature),
                             image.files.value(pair.data), trust, at);
        if (verdict.signer.isEmpty())
            verdict.signer = check.signer;
        const QString what = QStringLiteral("%1 (handtekening %2): %3")
                                 .arg(fileName(pair.data), fileName(pair.signature), check.detail);
        switch (check.result) {
        case EuCheck::Result::Verified:
            ++verified;
            verdict.details << check.notes;
            break;
        case EuCheck::Result::Mismatch:
            verdict.fail(CardFault::DataChanged, what);
            break;
        case EuCheck::Result::Revoked:
            verdict.fail(CardFault::Revoked, what);
            break;
        case EuCheck::Result::Untrusted:
        case EuCheck::Result::Unusable:
            unverifiable << what;
            break;
        }
    }
    if (!verdict.faults.isEmpty())
        return;
    if (verified > 0 && unverifiable.isEmpty()) {
        verdict.outcome = CardVerdict::Outcome::Genuine;
        verdict.route =
            QStringLiteral("EU-handtekeningen over D0 01 en D0 11 (zonder "
                           "beveiligingsobject: D0 21 en de chip zijn niet gecontroleerd)");
        return;
    }
    verdict.details << QStringLiteral("geen beveiligingsobject");
    if (verified == 0 && unverifiable.isEmpty())
        unverifiable << QStringLiteral("geen EU-handtekeningen");
    verdict.details << unverifiable;
}

} // namespace

QString fileName(quint16 file) {
    return QStringLiteral("%1 %2")
        .arg(file >> 8, 2, 16, QLatin1Char('0'))
        .arg(file & 0xFF, 2, 16, QLatin1Char('0'))
        .toUpper();
}

QString cardFaultText(CardFault fault) {
    switch (fault) {
    case CardFault::DataChanged:
        return QStringLiteral("de gegevens zijn gewijzigd");
    case CardFault::ChipCopied:
        return QStringLiteral("de chip is een kopie");
    case CardFault::UnknownIssuer:
        return QStringLiteral("onbekende uitgever");
    case CardFault::Revoked:
        return QStringLiteral("ingetrokken");
    }
    return {};
}

void CardVerdict::fail(CardFault fault, const QString &detail) {
    outcome = Outcome::Failed;
    if (!faults.contains(fault))
        faults << fault;
    if (!detail.isEmpty())
        details << detail;
}

CardTrust::CardTrust() : m_data(std::make_shared<Data>()) {}

void CardTrust::detach() {
    if (m_data.use_count() == 1)
        return;
    auto copy = std::make_shared<Data>();
    for (const Cert &root : m_data->roots) {
        X509_up_ref(root.get());
        copy->roots.emplace_back(root.get());
    }
    for (const Crl &list : m_data->lists) {
        X509_CRL_up_ref(list.get());
        copy->lists.emplace_back(list.get());
    }
    copy->rebuild();
    m_data = std::move(copy);
}

int CardTrust::addRoots(const QByteArray &bytes) {
    detach();
    int added = 0;
    const Bio bio = memoryBio(bytes);
    while (X509 *cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        m_data->roots.emplace_back(cert);
        ++added;
    }
    if (added == 0) {
        const unsigned char *p = bytesOf(bytes);
        if (X509 *cert = d2i_X509(nullptr, &p, long(bytes.size()))) {
            m_data->roots.emplace_back(cert);
            ++added;
        }
    }
    ERR_clear_error();
    if (added > 0)
        m_data->rebuild();
    return added;
}

int CardTrust::addRootFolder(const QString &folder, QStringList *problems) {
    const QDir dir(folder);
    if (folder.isEmpty() || !dir.exists()) {
        *problems << QStringLiteral("De map met basiscertificaten %1 bestaat niet.")
                         .arg(QDir::toNativeSeparators(folder));
        return 0;
    }
    int added = 0;
    const QFileInfoList files = dir.entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo &info : files) {
        QFile file(info.filePath());
        if (info.size() > 1024 * 1024 || !file.open(QIODevice::ReadOnly)) {
            *problems << QStringLiteral("Het basiscertificaat %1 kan niet worden gelezen.")
                             .arg(QDir::toNativeSeparators(info.filePath()));
            continue;
        }
        const int found = addRoots(file.readAll());
        if (found == 0)
            *problems << QStringLiteral("%1 bevat geen certificaat.")
                             .arg(QDir::toNativeSeparators(info.filePath()));
        added += found;
    }
    if (files.isEmpty())
        *problems << QStringLiteral("De map met basiscertificaten %1 is leeg.")
                         .arg(QDir::toNativeSeparators(folder));
    return added;
}

bool CardTrust::addRevocationList(const QString &path, QString *problem) {
    QFile file(path);
    if (QFileInfo(path).size() > 16 * 1024 * 1024 || !file.open(QIODevice::ReadOnly)) {
        *problem = QStringLiteral("De intrekkingslijst %1 kan niet worden gelezen.")
                       .arg(QDir::toNativeSeparators(path));
        return false;
    }
    if (!addRevocationList(file.readAll(), problem)) {
        *problem = QStringLiteral("De intrekkingslijst %1 is niet te gebruiken: %2")
                       .arg(QDir::toNativeSeparators(path), *problem);
        return false;
    }
    return true;
}

bool CardTrust::addRevocationList(const QByteArray &bytes, QString *problem) {
    const Bio bio = memoryBio(bytes);
    Crl list(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
    if (!list) {
        const unsigned char *p = bytesOf(bytes);
        list.reset(d2i_X509_CRL(nullptr, &p, long(bytes.size())));
    }
    ERR_clear_error();
    if (!list) {
        *problem = QStringLiteral("geen intrekkingslijst (PEM of DER).");
        return false;
    }
    const auto issuer =
        std::find_if(m_data->roots.begin(), m_data->roots.end(), [&](const Cert &root) {
            return X509_NAME_cmp(X509_CRL_get_issuer(list.get()),
                                 X509_get_subject_name(root.get())) == 0 &&
                   X509_CRL_verify(list.get(), X509_get0_pubkey(root.get())) == 1;
        });
    ERR_clear_error();
    if (issuer == m_data->roots.end()) {
        *problem = QStringLiteral("uitgegeven door %1, geen van de vertrouwde basiscertificaten.")
                       .arg(commonName(X509_CRL_get_issuer(list.get())));
        return false;
    }
    detach();
    m_data->lists.push_back(std::move(list));
    m_data->rebuild();
    return true;
}

int CardTrust::rootCount() const {
    return int(m_data->roots.size());
}

int CardTrust::revocationListCount() const {
    return int(m_data->lists.size());
}

QList<quint16> securityObjectFiles(const QByteArray &securityObject) {
    const Cms cms = parseCms(securityObject);
    ASN1_OCTET_STRING **content = cms ? CMS_get0_content(cms.get()) : nullptr;
    ERR_clear_error();
    if (!content || !*content)
        return {};
    const HashList list = parseHashList(octets(*content));
    return list.problem.isEmpty() ? list.order : QList<quint16>();
}

QString checkActiveAuthentication(const QByteArray &efAa, const QByteArray &securityInfos,
                                  const QByteArray &challenge, const QByteArray &answer) {
    return checkActive(efAa, securityInfos, challenge, answer).problem;
}

CardVerdict judgeCard(const CardImage &image, const CardTrust &trust,
                      const std::optional<QDateTime> &at) {
    CardVerdict verdict;
    for (auto it = image.files.begin(); it != image.files.end(); ++it) {
        if (it.value().size() > kMaxFile) {
            verdict.details << QStringLiteral("%1 is te groot").arg(fileName(it.key()));
            return verdict;
        }
    }
    if (trust.rootCount() == 0)
        verdict.details << QStringLiteral("er zijn geen vertrouwde basiscertificaten");
    if (image.files.contains(cardfile::kSecurityObject)) {
        judgePassive(image, trust, at, verdict);
        if (verdict.faults.isEmpty() && !verdict.route.isEmpty())
            verdict.outcome = CardVerdict::Outcome::Genuine;
    } else if (image.absent.contains(cardfile::kSecurityObject)) {
        judgeForeign(image, trust, at, verdict);
    } else {
        verdict.details << QStringLiteral("het beveiligingsobject kon niet worden gelezen (%1)")
                               .arg(image.unreadable.value(cardfile::kSecurityObject,
                                                           QStringLiteral("niet gelezen")));
    }
    return verdict;
}

} // namespace tolvane
