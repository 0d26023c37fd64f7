/*
 * Holds the trusted root certificates and revocation lists for the card check, and judges a
 * signer's certificate against them. Copies of CardTrust share one Data until detach() copies it
 * before a change. The X509_STORE is rebuilt from the roots and lists after each addition.
 * checkSigner verifies a certificate against that store, with a callback that lets an expired
 * signer or an out-of-date revocation list pass and records it as a note.
 */
#include "card/SignerChain.h"

#include "card/Asn1Reading.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <vector>

namespace tolvane {

using namespace verifier;

struct CardTrust::Data {
    std::vector<Cert> roots;
    std::vector<Crl> lists;
    Store store{X509_STORE_new()};

    // Starts from an empty store and adds every root and list again, so the store holds exactly
    // what roots and lists hold; it must run after either changes.
    void rebuild() {
        store.reset(X509_STORE_new());
        for (const Cert &root : roots)
            X509_STORE_add_cert(store.get(), root.get());
        for (const Crl &list : lists)
            X509_STORE_add_crl(store.get(), list.get());
    }
};

namespace {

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
    // A check that passed goes on unchanged; only failures are judged below.
    if (ok)
        return ok;
    // The notes are the ones checkSigner set as the context's app data before verifying.
    auto *notes = static_cast<ChainNotes *>(X509_STORE_CTX_get_app_data(ctx));
    switch (X509_STORE_CTX_get_error(ctx)) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        // Only the signer itself (depth 0) may be expired; an expired issuer or root still fails
        // the chain.
        if (X509_STORE_CTX_get_error_depth(ctx) != 0)
            return 0;
        notes->signerExpired = true;
        return 1;
    case X509_V_ERR_CRL_HAS_EXPIRED:
        // Returning 1 lets verification go on as if this check had passed, leaving the result to
        // the other checks.
        notes->listExpired = true;
        return 1;
    case X509_V_ERR_CRL_NOT_YET_VALID:
        notes->listNotYetValid = true;
        return 1;
    // Raised when revocation checking is on but no loaded list comes from the signer's issuer.
    case X509_V_ERR_UNABLE_TO_GET_CRL:
        notes->noListForIssuer = true;
        return 1;
    default:
        return 0;
    }
}

} // namespace

namespace verifier {

SignerCheck checkSigner(X509 *cert, const CardTrust &trust, const std::optional<QDateTime> &at) {
    SignerCheck check;
    const CardTrust::Data &data = trust.data();
    // Key usage is judged only when the certificate has the extension; one without it goes on to
    // the chain check.
    if ((X509_get_extension_flags(cert) & EXFLAG_KUSAGE) &&
        !(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE)) {
        check.fault = CardFault::UnknownIssuer;
        check.detail = QStringLiteral("het certificaat van %1 is niet voor handtekeningen")
                           .arg(describe(cert));
        return check;
    }
    StoreCtx ctx(X509_STORE_CTX_new());
    ChainNotes notes;
    // No untrusted certificates are given, so the chain is built only from the signer and the
    // roots in the store.
    if (!ctx || X509_STORE_CTX_init(ctx.get(), data.store.get(), cert, nullptr) != 1) {
        check.fault = CardFault::UnknownIssuer;
        check.detail = sslError();
        return check;
    }
    // Revocation is checked only once a list is loaded. This flag asks for the signer's own list,
    // not those of its issuers.
    if (!data.lists.empty())
        X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_CRL_CHECK);
    // Without a time the chain is judged at the current time; with one, every validity date is
    // judged at that moment.
    if (at)
        X509_STORE_CTX_set_time(ctx.get(), 0, time_t(at->toSecsSinceEpoch()));
    // tolerate writes into this local through the context, during X509_verify_cert only.
    X509_STORE_CTX_set_app_data(ctx.get(), &notes);
    X509_STORE_CTX_set_verify_cb(ctx.get(), tolerate);
    if (X509_verify_cert(ctx.get()) != 1) {
        const int error = X509_STORE_CTX_get_error(ctx.get());
        // Only a revoked certificate gets its own fault. Every other failure, including a signer
        // not issued by a loaded root, counts as an unknown issuer.
        check.fault =
            error == X509_V_ERR_CERT_REVOKED ? CardFault::Revoked : CardFault::UnknownIssuer;
        check.detail = QStringLiteral("%1: %2").arg(
            describe(cert), QString::fromLatin1(X509_verify_cert_error_string(error)));
        ERR_clear_error();
        return check;
    }
    // A chain that passed may still carry tolerated findings; each becomes a note beside the
    // success.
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

} // namespace verifier

CardTrust::CardTrust() : m_data(std::make_shared<Data>()) {}

void CardTrust::detach() {
    if (m_data.use_count() == 1)
        return;
    auto copy = std::make_shared<Data>();
    // Each certificate and list gets an extra reference for the copy, so the copy holds its own
    // beside those of the Data the other owners keep.
    for (const Cert &root : m_data->roots) {
        X509_up_ref(root.get());
        copy->roots.emplace_back(root.get());
    }
    for (const Crl &list : m_data->lists) {
        X509_CRL_up_ref(list.get());
        copy->lists.emplace_back(list.get());
    }
    // The copy needs its own store; the old one stays with the other owners.
    copy->rebuild();
    m_data = std::move(copy);
}

int CardTrust::addRoots(const QByteArray &bytes) {
    detach();
    int added = 0;
    const Bio bio = memoryBio(bytes);
    // Reads every PEM certificate in the bytes, so one file may hold a bundle.
    while (X509 *cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        m_data->roots.emplace_back(cert);
        ++added;
    }
    // Only when no PEM certificate was found are the bytes tried as one DER certificate.
    if (added == 0) {
        const unsigned char *p = bytesOf(bytes);
        if (X509 *cert = d2i_X509(nullptr, &p, long(bytes.size()))) {
            m_data->roots.emplace_back(cert);
            ++added;
        }
    }
    // The PEM loop always ends on a read error, which is dropped here along with any failed DER
    // parse.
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
    // Only regular files are read, in name order, and subfolders are not entered.
    const QFileInfoList files = dir.entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo &info : files) {
        QFile file(info.filePath());
        // Files over 1 MiB are not read. Each unreadable file adds a problem, and the rest still
        // load.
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
    // Files over 16 MiB are refused before reading; a path that does not exist fails at open.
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
    // PEM is tried first, then the same bytes as DER.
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
    // A list is accepted only from a loaded root: its issuer name must equal the root's subject,
    // and its signature must verify with that root's key. Roots must therefore be added before
    // their lists.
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
    // Detaching only after every check means a refused list leaves the shared Data untouched.
    detach();
    m_data->lists.push_back(std::move(list));
    // The rebuilt store makes the new list count from the next checkSigner call on, where the
    // presence of lists switches revocation checking on.
    m_data->rebuild();
    return true;
}

int CardTrust::rootCount() const {
    return int(m_data->roots.size());
}

int CardTrust::revocationListCount() const {
    return int(m_data->lists.size());
}

} // namespace tolvane
