/*
 * Decides whether a card's files prove it genuine, and builds a CardVerdict that collects faults
 * and Dutch detail lines. judgeCard first rejects any oversized file. It then takes the passive
 * route when the security object was read, and the EU-signature route when the card reports it
 * absent. Otherwise it only notes that the object could not be read. Faults are added through
 * CardVerdict::fail. Genuine is set only by judgeCard after a passive route with no faults, or by
 * judgeForeign.
 */
#include "card/CardVerifier.h"

#include "card/Apdu.h"
#include "card/Asn1Reading.h"
#include "card/ChipProof.h"
#include "card/SecurityObject.h"
#include "card/SignerChain.h"

#include <openssl/err.h>

// The judgement of a card from what it gave: passive authentication over the
// security object and, where the card has none, the EU signatures over D0 01 and
// D0 11. The security object itself, the signer's chain and the chip's proof are
// read and checked in SecurityObject.cpp, SignerChain.cpp and ChipProof.cpp.
namespace tolvane {

using namespace verifier;

namespace {

// Signature_A or _B: SEQUENCE { AlgorithmIdentifier, BIT STRING } over the whole
// of the registration file, with the key of the certificate beside it.
struct EuCheck {
    enum class Result { Verified, Mismatch, Untrusted, Revoked, Unusable };
    // Unusable is the default, so every early return before a signature is checked reports
    // Unusable.
    Result result = Result::Unusable;
    QString detail;
    QString signer;
    QStringList notes;
};

// Parses the certificate and signature, then maps the signature algorithm to a digest. It verifies
// the signature over the data with the certificate's key, and only on a match checks the signer's
// chain against the trust store.
EuCheck checkEuSignature(const QByteArray &certificate, const QByteArray &signature,
                         const QByteArray &data, const CardTrust &trust,
                         const std::optional<QDateTime> &at) {
    EuCheck check;
    const unsigned char *p = bytesOf(certificate);
    const Cert cert(d2i_X509(nullptr, &p, long(certificate.size())));
    const Sequence parts = parseSequence(bytesOf(signature), long(signature.size()));
    const ASN1_TYPE *algorithm = elementAt(parts, 0, V_ASN1_SEQUENCE);
    const ASN1_TYPE *bits = elementAt(parts, 1, V_ASN1_BIT_STRING);
    // Drops OpenSSL error entries left by failed decoding, so they do not linger for later calls.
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
    // The algorithm's identifier must name a known signature algorithm whose digest OpenSSL has.
    // Otherwise md stays null and the result is Unusable.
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
    // EC signatures may be stored as plain r and s values; OpenSSL's verify takes only the DER
    // form, so those are converted.
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC && !isDerSignature(sig))
        sig = plainToDer(sig);
    MdCtx ctx(EVP_MD_CTX_new());
    const bool valid = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
                       EVP_DigestVerify(ctx.get(), bytesOf(sig), size_t(sig.size()), bytesOf(data),
                                        size_t(data.size())) == 1;
    ERR_clear_error();
    // A signature that fails to verify is a Mismatch whatever the chain would say; the chain is
    // consulted only after a match.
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
        // Only a revoked signer becomes Revoked; every other chain fault counts as Untrusted.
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
    // A fault here does not stop the judgement; the hash comparison below still runs when the
    // signature held.
    if (object.fault)
        verdict.fail(*object.fault, object.detail);
    verdict.details << object.notes;
    if (!object.signatureValid)
        return; // the hashes are not the issuer's: nothing more to compare
    const HashList &list = object.list;
    QList<quint16> matched;
    // Every file the security object hashes must be present and match. The reason for a missing
    // one is the unreadable text first, then "absent", then "not read".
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
    // The three registration files must be hashed, or their content is unprotected.
    for (const quint16 file : {kRegistrationA, kRegistrationB, kRegistrationC}) {
        if (!list.hashes.contains(file))
            verdict.fail(
                CardFault::DataChanged,
                QStringLiteral("%1 valt niet onder het beveiligingsobject").arg(fileName(file)));
    }
    // Without a hash for the active-authentication key, the route ends here. judgeCard then marks
    // the card Genuine only if no fault was recorded.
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
    // The route is set only here and at the earlier no-chip return. judgeCard needs it non-empty
    // before it marks Genuine.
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
        // A registration file the card did not give is skipped and counted neither way.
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
        // The first signature checked names the signer, whatever its result.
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
    // Genuine needs at least one verified pair and nothing unverifiable. Example: A verified and B
    // not given gives Genuine. A verified and B without certificate does not.
    if (verified > 0 && unverifiable.isEmpty()) {
        verdict.outcome = CardVerdict::Outcome::Genuine;
        verdict.route =
            QStringLiteral("EU-handtekeningen over D0 01 en D0 11 (zonder "
                           "beveiligingsobject: D0 21 en de chip zijn niet gecontroleerd)");
        return;
    }
    verdict.details << QStringLiteral("geen beveiligingsobject");
    // Nothing was checked at all, so that is said as the reason.
    if (verified == 0 && unverifiable.isEmpty())
        unverifiable << QStringLiteral("geen EU-handtekeningen");
    verdict.details << unverifiable;
}

} // namespace

// Example: 0xD011 gives "D0 11"; the high byte comes first, each as two upper-case hex digits.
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
    // An unlisted value gives an empty text.
    return {};
}

// Each kind of fault appears once in faults however often it is reported; every non-empty detail
// is kept.
void CardVerdict::fail(CardFault fault, const QString &detail) {
    outcome = Outcome::Failed;
    if (!faults.contains(fault))
        faults << fault;
    if (!detail.isEmpty())
        details << detail;
}

CardVerdict judgeCard(const CardImage &image, const CardTrust &trust,
                      const std::optional<QDateTime> &at) {
    CardVerdict verdict;
    for (auto it = image.files.begin(); it != image.files.end(); ++it) {
        // One oversized file ends the judgement with only a detail line: no fault is recorded and
        // the outcome is left as it was.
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
