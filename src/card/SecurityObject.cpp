/*
 * Reads and checks a card's security object, a DER CMS SignedData whose signed content lists the
 * file hashes. checkSecurityObject goes in a fixed order: the CMS and content type, the CMS
 * signature, exactly one signer, the hash list through parseHashList, and last the signer's chain
 * through checkSigner. The first failure sets fault and detail and returns. securityObjectFiles
 * reads only the file order from the content, with no signature check.
 */
#include "card/SecurityObject.h"

#include "card/Asn1Reading.h"
#include "card/SignerChain.h"

#include <openssl/err.h>

namespace tolvane {

namespace verifier {

namespace {

// The security object's content type: RDW's registration card security object.
const char kRegistrationSecurityObject[] = "2.16.528.1.1010.3.1.1";

// Parses DER; the result is null when the bytes are no CMS ContentInfo.
Cms parseCms(const QByteArray &bytes) {
    const unsigned char *p = bytesOf(bytes);
    return Cms(d2i_CMS_ContentInfo(nullptr, &p, long(bytes.size())));
}

} // namespace

HashList parseHashList(const QByteArray &content) {
    HashList list;
    const Sequence top = parseSequence(bytesOf(content), long(content.size()));
    // Positions 0, 1 and 2 must hold an INTEGER, the algorithm SEQUENCE and the SEQUENCE of
    // entries; anything else there makes the content unreadable.
    const ASN1_TYPE *algorithm = elementAt(top, 1, V_ASN1_SEQUENCE);
    const Sequence entries = parseSequence(elementAt(top, 2, V_ASN1_SEQUENCE));
    if (!elementAt(top, 0, V_ASN1_INTEGER) || !algorithm || !entries) {
        list.problem = QStringLiteral("de inhoud van het beveiligingsobject is onleesbaar");
        return list;
    }
    // The algorithm element holds the whole DER of its SEQUENCE, so it can be parsed again as an
    // AlgorithmIdentifier.
    const unsigned char *p = algorithm->value.sequence->data;
    const Algor algor(d2i_X509_ALGOR(nullptr, &p, algorithm->value.sequence->length));
    const ASN1_OBJECT *object = nullptr;
    if (algor)
        X509_ALGOR_get0(&object, nullptr, nullptr, algor.get());
    // The digest is found by the algorithm's object identifier. One that OpenSSL does not know
    // leaves md null and ends the read.
    list.md = object ? EVP_get_digestbyobj(object) : nullptr;
    if (!list.md) {
        list.problem = QStringLiteral("onbekend hashalgoritme in het beveiligingsobject");
        return list;
    }
    // Each hash must have exactly the digest's size, such as 32 bytes for SHA-256.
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
        // For example, id bytes 00 1D give 0x001D.
        const quint16 file =
            quint16((quint8(idBytes[0]) << 8) | quint8(idBytes[1])); // big-endian file id
        // A file listed twice ends the read. On any problem the list keeps md and the entries read
        // before it.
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

SecurityObjectCheck checkSecurityObject(const QByteArray &bytes, const CardTrust &trust,
                                        const std::optional<QDateTime> &at) {
    SecurityObjectCheck check;
    // Clearing the error queue first means the errors read after CMS_verify belong to this check
    // only.
    ERR_clear_error();
    const Cms cms = parseCms(bytes);
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        check.fault = CardFault::DataChanged;
        check.detail = QStringLiteral("het beveiligingsobject is geen CMS-handtekening");
        ERR_clear_error();
        return check;
    }
    const QString type = objectText(CMS_get0_eContentType(cms.get()));
    // An absent content type gives an empty text, shown as "?".
    if (type != QLatin1String(kRegistrationSecurityObject)) {
        check.fault = CardFault::DataChanged;
        check.detail = QStringLiteral("het beveiligingsobject heeft inhoud van het soort %1")
                           .arg(type.isEmpty() ? QStringLiteral("?") : type);
        return check;
    }
    // First the signature alone (the signer's certificate is judged below, on its
    // own terms): the signed attributes, the message digest and the signature.
    const Bio content(BIO_new(BIO_s_mem()));
    // With no certificates and no store passed, the signature is checked with the signer
    // certificate carried in the CMS. CMS_BINARY keeps the content bytes unchanged, and the
    // verified content goes into the memory BIO for the hash list.
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, content.get(),
                   CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
        const int reason = ERR_GET_REASON(ERR_peek_last_error());
        const QString error = sslError();
        // A missing signer certificate counts as an unknown issuer. Any other failure, such as a
        // wrong digest or signature, counts as changed data.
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
    // The stack from CMS_get0_signers holds its certificates without references of its own, so one
    // is taken for signerCert before only the stack is freed.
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
        // A signature over an unreadable list is not counted as valid.
        check.signatureValid = false;
        check.fault = CardFault::DataChanged;
        check.detail = check.list.problem;
        return check;
    }
    SignerCheck chain = checkSigner(signerCert.get(), trust, at);
    // From here the signer's chain alone decides fault, detail and notes; signer and list stay as
    // read even when the chain fails.
    check.fault = chain.fault;
    check.detail = chain.detail;
    check.notes = chain.notes;
    return check;
}

} // namespace verifier

QList<quint16> securityObjectFiles(const QByteArray &securityObject) {
    using namespace verifier;
    const Cms cms = parseCms(securityObject);
    // No CMS at all, or a CMS without embedded content, gives no files.
    ASN1_OCTET_STRING **content = cms ? CMS_get0_content(cms.get()) : nullptr;
    ERR_clear_error();
    if (!content || !*content)
        return {};
    const HashList list = parseHashList(octets(*content));
    // A list with any problem gives no files, not even the part read before the problem.
    return list.problem.isEmpty() ? list.order : QList<quint16>();
}

} // namespace tolvane
