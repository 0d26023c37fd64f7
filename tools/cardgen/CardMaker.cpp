/*
 * Builds a test registration card from an existing virtual card. It loads the base card's files,
 * makes a fresh root, a document signer and a chip key with OpenSSL, and adds signature files and
 * a signed security object as the recipe asks. It then writes the card as a hex text file, with
 * the root's PEM and a revocation list beside it. makeCard drives everything; the helpers in the
 * unnamed namespace only encode DER pieces, make certificates and lists, and sign. A fault is
 * applied either by swapping a key or root before signing or by flipping a bit after all signing,
 * so the card stays well-formed while one check fails.
 */
#include "CardMaker.h"

#include "VirtualCard.h"
#include "card/OpenSslHandles.h"

#include <QDir>
#include <QFile>
#include <QMap>

#include <openssl/cms.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace cardmaker {

namespace {

using namespace tolvane::openssl;

// Certificate validity offsets are counted in seconds from now; a year here is a flat 365 days.
constexpr long kDay = 24L * 3600;
constexpr long kYear = 365L * kDay;
const char kSecurityObjectType[] = "2.16.528.1.1010.3.1.1";
const char kActiveAuthenticationInfo[] = "2.23.136.1.1.5";
const char kEcdsaPlainSha256[] = "0.4.0.127.0.7.1.1.4.1.3";

// Encodes a DER length: below 128 as one byte, up to 255 as 0x81 plus one byte, else as 0x82 plus
// two big-endian bytes; for example 300 gives 82 01 2C and 609 gives 82 02 61.
QByteArray derLength(qsizetype length) {
    QByteArray bytes;
    if (length < 0x80) {
        bytes.append(char(length));
    } else if (length <= 0xFF) {
        bytes.append('\x81');
        bytes.append(char(length));
    } else {
        bytes.append('\x82');
        bytes.append(char(length >> 8));
        bytes.append(char(length & 0xFF));
    }
    return bytes;
}

// Builds one DER element from a tag written in hex, which may span several bytes as BF8703 does,
// followed by the encoded length and the content.
QByteArray tlv(const char *tagHex, const QByteArray &content) {
    return QByteArray::fromHex(tagHex) + derLength(content.size()) + content;
}

// Returns the DER encoding of an identifier given in dotted form (the 1 makes OBJ_txt2obj accept
// only the numeric form), or an empty array when the text cannot be parsed.
QByteArray oid(const char *text) {
    const Object object(OBJ_txt2obj(text, 1));
    const int length = object ? i2d_ASN1_OBJECT(object.get(), nullptr) : 0;
    QByteArray der(length, '\0');
    auto *out = reinterpret_cast<unsigned char *>(der.data());
    if (length > 0)
        i2d_ASN1_OBJECT(object.get(), &out);
    return der;
}

// Follows the i2d convention: a call with a null output pointer gives the length, and the second
// call writes into the buffer through a copy of its pointer. A failing first call yields an empty
// array.
template <typename T> QByteArray toDer(const T *value, int (*encode)(const T *, unsigned char **)) {
    const int length = encode(value, nullptr);
    if (length <= 0)
        return {};
    QByteArray der(length, '\0');
    auto *out = reinterpret_cast<unsigned char *>(der.data());
    encode(value, &out);
    return der;
}

// Returns the raw 32-byte SHA-256 digest of the bytes.
QByteArray sha256(const QByteArray &bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.constData(), size_t(bytes.size()), out, &length, EVP_sha256(), nullptr);
    return QByteArray(reinterpret_cast<const char *>(out), length);
}

// RSA chips get a 2048-bit key, and any other chip gets a brainpoolP320r1 EC key. A null key,
// including one whose explicit encoding could not be set, makes makeCard stop.
Key chipKey(Recipe::Chip chip) {
    if (chip == Recipe::Chip::Rsa)
        return Key(EVP_RSA_gen(2048));
    Key key(EVP_EC_gen("brainpoolP320r1"));
    // The cards carry the curve's parameters themselves, not its name.
    if (key && EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_ENCODING,
                                              OSSL_PKEY_EC_ENCODING_EXPLICIT) != 1)
        key.reset();
    return key;
}

// Needs the certificate's public key already set, since the subject key identifier is a hash of
// it, and needs the issuer's own subject key identifier for keyid:always; the context gives X509V3
// both certificates. The extension is freed here because X509_add_ext stores its own copy.
bool addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Appends one UTF-8 entry at the end of the name; its result is not checked.
void addName(X509_NAME *name, const char *field, const char *value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(value), -1, -1, 0);
}

// A root (issuer null) or a document signer issued by it.
Cert makeCertificate(EVP_PKEY *key, const char *commonName, X509 *issuer, EVP_PKEY *issuerKey,
                     long fromSeconds, long untilSeconds) {
    // Version value 2 means an X.509 v3 certificate, which is needed for the extensions added
    // below.
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    unsigned char serial[12];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the twelve random bytes a positive number that encodes without an
    // extra leading zero byte.
    serial[0] &= 0x7F;
    BIGNUM *number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    // Validity runs from fromSeconds to untilSeconds relative to now, so negative values put a
    // date in the past.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), untilSeconds);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    addName(name, "C", "NL");
    addName(name, "O", "Tolvane test");
    addName(name, "CN", commonName);
    // Roots of the same name are told apart by their serial number, as RDW's are.
    unsigned char tag[4];
    RAND_bytes(tag, sizeof tag);
    addName(
        name, "serialNumber",
        QByteArray(reinterpret_cast<const char *>(tag), sizeof tag).toHex().toUpper().constData());
    // A root names itself as issuer and is both subject and issuer for its key identifiers; it is
    // signed with its own key.
    X509 *signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    bool ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Document signers get an authority key identifier and a critical digitalSignature usage.
    // Roots are instead marked as CAs that may issue only end certificates (pathlen 0) and may
    // sign certificates and lists.
    if (issuer) {
        ok = ok && addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
             addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    } else {
        ok =
            ok &&
            addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
            addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Any failed extension or signature returns a null certificate, which makeCard reports with
    // OpenSSL's error text.
    if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0)
        return nullptr;
    return cert;
}

// Makes a version 2 list (version value 1) issued by the root and valid from one day ago to 200
// days ahead. It lists the revoked certificate's serial when one is given and is empty otherwise.
Crl makeRevocationList(X509 *root, EVP_PKEY *rootKey, X509 *revoked) {
    Crl list(X509_CRL_new());
    const Time lastUpdate(ASN1_TIME_adj(nullptr, std::time(nullptr), -1, 0));
    const Time nextUpdate(ASN1_TIME_adj(nullptr, std::time(nullptr), 200, 0));
    bool ok = list && X509_CRL_set_version(list.get(), 1) == 1 &&
              X509_CRL_set_issuer_name(list.get(), X509_get_subject_name(root)) == 1 &&
              X509_CRL_set1_lastUpdate(list.get(), lastUpdate.get()) == 1 &&
              X509_CRL_set1_nextUpdate(list.get(), nextUpdate.get()) == 1;
    if (ok && revoked) {
        X509_REVOKED *entry = X509_REVOKED_new();
        ok = X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(revoked)) == 1 &&
             X509_REVOKED_set_revocationDate(entry, lastUpdate.get()) == 1 &&
             X509_CRL_add0_revoked(list.get(), entry) == 1;
        // X509_CRL_add0_revoked takes ownership of the entry only on success, so it is freed here
        // otherwise.
        if (!ok)
            X509_REVOKED_free(entry);
    }
    // The root's key identifier, which tells lists of roots of one name apart.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, root, nullptr, nullptr, list.get(), 0);
    X509_EXTENSION *identifier =
        ok ? X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always")
           : nullptr;
    // ok now also requires the identifier to have been added; a failure at any step returns a null
    // list.
    ok = identifier && X509_CRL_add_ext(list.get(), identifier, -1) == 1;
    X509_EXTENSION_free(identifier);
    // The revoked entries are sorted before signing, since the signature covers the list as it is
    // then encoded.
    if (!ok || X509_CRL_sort(list.get()) != 1 ||
        X509_CRL_sign(list.get(), rootKey, EVP_sha256()) == 0)
        return nullptr;
    return list;
}

// Signature_A / _B: SEQUENCE { sha256WithRSAEncryption, BIT STRING }.
QByteArray euSignature(EVP_PKEY *key, const QByteArray &data) {
    // Signs the SHA-256 of the data with the given key. The first EVP_DigestSign reports the
    // largest signature size, and the second writes the signature and the array is cut to its real
    // length. Empty on any failure.
    const MdCtx ctx(EVP_MD_CTX_new());
    size_t length = 0;
    QByteArray signature;
    bool ok = ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(ctx.get(), nullptr, &length,
                             reinterpret_cast<const unsigned char *>(data.constData()),
                             size_t(data.size())) == 1;
    if (ok) {
        signature.resize(qsizetype(length));
        ok = EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                            reinterpret_cast<const unsigned char *>(data.constData()),
                            size_t(data.size())) == 1;
        signature.truncate(qsizetype(length));
    }
    if (!ok)
        return {};
    // The BIT STRING's content starts with a zero byte, the count of unused bits.
    const QByteArray algorithm =
        tlv("30", oid("1.2.840.113549.1.1.11") + QByteArray::fromHex("0500"));
    return tlv("30", algorithm + tlv("03", QByteArray(1, '\0') + signature));
}

// EF.SOd: the document signer's CMS signature over the hash of every file.
QByteArray securityObject(const QMap<quint16, QByteArray> &files, X509 *signer, EVP_PKEY *key) {
    // Each entry is SEQUENCE { OCTET STRING of the two-byte id, big-endian, so 0xD011 becomes D0
    // 11; OCTET STRING of its SHA-256 }. QMap yields the ids in ascending order.
    QByteArray entries;
    for (auto it = files.begin(); it != files.end(); ++it) {
        QByteArray id;
        id.append(char(it.key() >> 8));
        id.append(char(it.key() & 0xFF));
        entries += tlv("30", tlv("04", id) + tlv("04", sha256(it.value())));
    }
    // The signed content: SEQUENCE { INTEGER 0, SEQUENCE { digest algorithm identifier }, SEQUENCE
    // { entries } }.
    const QByteArray content =
        tlv("30", tlv("02", QByteArray(1, '\0')) + tlv("30", oid("2.16.840.1.101.3.4.2.1")) +
                      tlv("30", entries));
    // CMS_PARTIAL lets the content type and signer be set before CMS_final hashes the content and
    // signs it. CMS_BINARY keeps the bytes free of MIME line-ending conversion. Returns an empty
    // array on any failure.
    const Cms cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_BINARY));
    const Object type(OBJ_txt2obj(kSecurityObjectType, 1));
    const Bio data(BIO_new_mem_buf(content.constData(), int(content.size())));
    if (!cms || CMS_set1_eContentType(cms.get(), type.get()) != 1 ||
        !CMS_add1_signer(cms.get(), signer, key, EVP_sha256(),
                         CMS_BINARY | CMS_NOSMIMECAP | CMS_PARTIAL) ||
        CMS_final(cms.get(), data.get(), nullptr, CMS_BINARY) != 1)
        return {};
    return toDer<CMS_ContentInfo>(cms.get(), i2d_CMS_ContentInfo);
}

// The chip's public key as DER SubjectPublicKeyInfo, inside tag 6F.
QByteArray publicKeyFile(EVP_PKEY *key) {
    return tlv("6F", toDer<EVP_PKEY>(key, i2d_PUBKEY));
}

// One SEQUENCE inside a SET, inside tag 6E: the active authentication info identifier, INTEGER 1
// and the plain ECDSA SHA-256 identifier. Only ECC chips get this file.
QByteArray securityInfos() {
    const QByteArray info = tlv("30", oid(kActiveAuthenticationInfo) + tlv("02", QByteArray(1, 1)) +
                                          oid(kEcdsaPlainSha256));
    return tlv("6E", tlv("31", info));
}

// Either object or both are written as PEM into one memory buffer; the QByteArray copies the data
// before bio frees the buffer.
QByteArray pem(X509 *cert, X509_CRL *list) {
    const Bio bio(BIO_new(BIO_s_mem()));
    if (cert)
        PEM_write_bio_X509(bio.get(), cert);
    if (list)
        PEM_write_bio_X509_CRL(bio.get(), list);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, length);
}

// Writes 32 bytes per line, upper-case and space-separated, and indents continuation lines eight
// spaces to line up under a value after a label such as "atr:    ". For example, 40 bytes give one
// line of 32 and one of 8.
QString hexLines(const QByteArray &bytes) {
    QStringList lines;
    for (qsizetype i = 0; i < bytes.size(); i += 32)
        lines << QString::fromLatin1(bytes.mid(i, 32).toHex(' ').toUpper());
    return lines.isEmpty() ? QString() : lines.join(QStringLiteral("\n        "));
}

// True only if the file opened and every byte was written and flushed; an existing file is
// overwritten.
bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

// Changes one byte so that the change shows: its lowest bit.
void changeByte(QByteArray &bytes, qsizetype at) {
    // An index out of range leaves the bytes unchanged.
    if (at >= 0 && at < bytes.size())
        bytes[at] = char(bytes[at] ^ 0x01);
}

} // namespace

// An unknown name returns false and leaves *fault as it was.
bool faultFromName(const QString &name, Recipe::Fault *fault) {
    static const QMap<QString, Recipe::Fault> names{
        {QStringLiteral("none"), Recipe::Fault::None},
        {QStringLiteral("data"), Recipe::Fault::DataByteChanged},
        {QStringLiteral("late-data"), Recipe::Fault::LateDataByteChanged},
        {QStringLiteral("unknown-root"), Recipe::Fault::UnknownRoot},
        {QStringLiteral("revoked"), Recipe::Fault::RevokedSigner},
        {QStringLiteral("other-chip-key"), Recipe::Fault::OtherChipKey},
        {QStringLiteral("expired-signer"), Recipe::Fault::ExpiredSigner}};
    if (!names.contains(name))
        return false;
    *fault = names.value(name);
    return true;
}

// Returns an empty string on success and a message otherwise. made is filled only after the folder
// exists, before the files are written.
QString makeCard(const QString &baseCard, const QString &folder, const Recipe &recipe, Made *made) {
    VirtualCard base;
    QString error;
    if (!base.load(baseCard, &error))
        return error;
    const QMap<QString, QByteArray> &baseFiles = base.files();
    if (!baseFiles.contains(QStringLiteral("D001")))
        return QStringLiteral("%1 has no D001").arg(baseCard);

    // The extra root and the extra chip key exist only for the faults that use them.
    const Key root(EVP_RSA_gen(2048));
    const Key otherRoot(recipe.fault == Recipe::Fault::UnknownRoot ? EVP_RSA_gen(2048) : nullptr);
    const Key signerKey(EVP_RSA_gen(2048));
    const Key chip(chipKey(recipe.chip));
    const Key otherChip(recipe.fault == Recipe::Fault::OtherChipKey ? chipKey(recipe.chip)
                                                                    : nullptr);
    if (!root || !signerKey || !chip ||
        (recipe.fault == Recipe::Fault::UnknownRoot && !otherRoot) ||
        (recipe.fault == Recipe::Fault::OtherChipKey && !otherChip))
        return QStringLiteral("cannot make the keys");

    const Cert rootCert =
        makeCertificate(root.get(), "CSCA Tolvane test", nullptr, nullptr, -20 * kYear, 20 * kYear);
    const Cert otherRootCert = otherRoot
                                   ? makeCertificate(otherRoot.get(), "CSCA Tolvane test", nullptr,
                                                     nullptr, -20 * kYear, 20 * kYear)
                                   : nullptr;
    // With UnknownRoot, the signer is issued by a second root of the same name that is never
    // written out, so its chain cannot reach csca/root.pem.
    X509 *issuer = otherRootCert ? otherRootCert.get() : rootCert.get();
    EVP_PKEY *issuerKey = otherRootCert ? otherRoot.get() : root.get();
    const bool expired = recipe.fault == Recipe::Fault::ExpiredSigner;
    // An expired signer was valid from eleven years ago until one year ago; otherwise it is valid
    // from a day ago to ten years ahead.
    const Cert signer =
        makeCertificate(signerKey.get(), "DS Tolvane test", issuer, issuerKey,
                        expired ? -11 * kYear : -kDay, expired ? -kYear : 10 * kYear);
    // The list always comes from the first root; with RevokedSigner it names the signer's serial.
    const Crl list =
        rootCert ? makeRevocationList(rootCert.get(), root.get(),
                                      recipe.fault == Recipe::Fault::RevokedSigner ? signer.get()
                                                                                   : nullptr)
                 : nullptr;
    // ERR_get_error takes the earliest queued OpenSSL error for the message.
    if (!rootCert || !signer || !list)
        return QStringLiteral("cannot make the certificates: %1")
            .arg(QString::fromLatin1(ERR_error_string(ERR_get_error(), nullptr)));

    // The registration data, D0 21 as long as a real card's.
    QMap<quint16, QByteArray> files;
    // Files are keyed by their two-byte id; a D011 or D021 missing from the base becomes empty.
    files.insert(0xD001, baseFiles.value(QStringLiteral("D001")));
    files.insert(0xD011, baseFiles.value(QStringLiteral("D011")));
    QByteArray late = baseFiles.value(QStringLiteral("D021"));
    QByteArray filler;
    // The filler grows in 29-byte steps until it holds at least 600 bytes, which takes 21 steps
    // and gives 609 bytes; tlv encodes that with the 0x82 two-byte length.
    while (filler.size() < 600)
        filler += "IndividualVehicleInformation ";
    late += tlv("BF8703", tlv("9F8705", filler));
    files.insert(0xD021, late);
    // Both C files hold the same signer certificate, and E001 and E011 sign D001 and D011 as they
    // are now, before any fault is applied.
    if (recipe.euSignatures) {
        const QByteArray certificate = toDer<X509>(signer.get(), i2d_X509);
        files.insert(0xC001, certificate);
        files.insert(0xC011, certificate);
        files.insert(0xE001, euSignature(signerKey.get(), files.value(0xD001)));
        files.insert(0xE011, euSignature(signerKey.get(), files.value(0xD011)));
    }
    // The security object hashes every file inserted so far, including 000D and 000E, but not
    // itself.
    if (recipe.securityObject) {
        files.insert(0x000D, publicKeyFile(chip.get()));
        if (recipe.chip == Recipe::Chip::Ecc)
            files.insert(0x000E, securityInfos());
        const QByteArray object = securityObject(files, signer.get(), signerKey.get());
        if (object.isEmpty())
            return QStringLiteral("cannot sign the security object");
        files.insert(0x001D, object);
    }
    // Data faults are applied after all signing, so the hashes and signatures still match the
    // original bytes and the changed file fails to verify. For D001, the bit flipped is two bytes
    // past the first 0x83 from offset 21, which skips a tag and a one-byte length.
    if (recipe.fault == Recipe::Fault::DataByteChanged) {
        QByteArray &data = files[0xD001];
        changeByte(data, data.indexOf('\x83', 21) + 2); // the holder's name
    } else if (recipe.fault == Recipe::Fault::LateDataByteChanged) {
        changeByte(files[0xD021], 300);
    }

    if (!QDir().mkpath(folder + QStringLiteral("/csca")))
        return QStringLiteral("cannot make %1").arg(folder);
    QString card = QStringLiteral("# A registration card made by tolvane-cardgen. Its root is in "
                                  "csca/, its revocation list in root.crl.\n");
    // The card text is written as Latin-1; only labels and hex reach it.
    card += QStringLiteral("atr:    %1\n").arg(hexLines(base.atr()));
    card += QStringLiteral("aid:    %1\n").arg(hexLines(base.aid()));
    card += QStringLiteral("select: %1\n").arg(hexLines(base.selectAnswer()));
    for (auto it = files.begin(); it != files.end(); ++it) {
        // Ids print as four upper-case hex digits in ascending order, for example 0x000D as 000D.
        const QString id = QStringLiteral("%1").arg(it.key(), 4, 16, QLatin1Char('0')).toUpper();
        card += QStringLiteral("%1:   %2\n").arg(id, hexLines(it.value()));
    }
    // With OtherChipKey, the private key written here does not match the public key in 000D.
    if (recipe.securityObject)
        card += QStringLiteral("aakey:  %1\n")
                    .arg(hexLines(
                        toDer<EVP_PKEY>(otherChip ? otherChip.get() : chip.get(), i2d_PrivateKey)));

    made->cardFile = folder + QStringLiteral("/card.card");
    made->rootFolder = folder + QStringLiteral("/csca");
    made->revocationList = folder + QStringLiteral("/root.crl");
    if (!writeFile(made->cardFile, card.toLatin1()) ||
        !writeFile(made->rootFolder + QStringLiteral("/root.pem"), pem(rootCert.get(), nullptr)) ||
        !writeFile(made->revocationList, pem(nullptr, list.get())))
        return QStringLiteral("cannot write into %1").arg(folder);
    return {};
}

} // namespace cardmaker
