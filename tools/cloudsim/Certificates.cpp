/*
 * Makes a throw-away certificate authority with P-256 keys and two certificates it signs, one for
 * a server and one for a client, and writes them as PEM files into one folder. makeCertificates
 * generates the three keys and calls makeCert first for the self-signed authority and then, with
 * the authority's certificate and key, for the other two. makeCert adds each extension through
 * addExtension, and writePem puts a certificate, a key or both into a file.
 */
#include "Certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <sys/stat.h>

namespace cloudsim {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509 *cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Returns false when the extension cannot be built from its text or cannot be added; the
// certificate is then left without it.
bool addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Gives the context both issuer and subject, so that "hash" can read the subject's public key
    // and "keyid:always" can read the issuer's subject key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Picks the basic constraints, key usage and extended key usage that makeCert adds.
enum class Kind { Authority, Server, Client };

// With no issuer the certificate is self-signed by key; otherwise issuerKey signs it. Any failure
// gives a null certificate.
Cert makeCert(EVP_PKEY *key, const char *commonName, Kind kind, long serial, X509 *issuer,
              EVP_PKEY *issuerKey) {
    Cert cert(X509_new());
    if (!cert)
        return nullptr;
    // Version 2 means an X.509 v3 certificate, which extensions need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from a day before now to a year after, so a checker whose clock runs up to a day
    // behind still sees it valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Tolvane test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
    X509 *signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

    bool ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Only issued certificates point at their issuer's key; "keyid:always" needs the authority's
    // own subject key identifier, which the line above gives it when the authority is made.
    if (issuer)
        ok = ok && addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    switch (kind) {
    case Kind::Authority:
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
             addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        break;
    case Kind::Server:
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
             addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
             addExtension(cert.get(), signer, NID_subject_alt_name,
                          "IP:127.0.0.1,IP:::1,DNS:localhost");
        break;
    case Kind::Client:
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
             addExtension(cert.get(), signer, NID_ext_key_usage, "clientAuth");
        break;
    }
    if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0)
        return nullptr;
    return cert;
}

bool writePem(const std::string &path, X509 *cert, EVP_PKEY *key) {
    FILE *file = std::fopen(path.c_str(), "w");
    if (!file)
        return false;
    // The mode is narrowed before anything is written, so the private key never sits in a file
    // readable by others.
    if (key)
        chmod(path.c_str(), 0600);
    bool ok = true;
    if (cert)
        ok = PEM_write_X509(file, cert) == 1;
    if (key)
        ok = ok && PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose comes first in the && so the file is closed even when a write failed.
    return std::fclose(file) == 0 && ok;
}

} // namespace

std::string makeCertificates(const std::string &folder) {
    // The result is not checked: an existing folder is fine, and a folder that cannot be made
    // shows up as a failed write below.
    mkdir(folder.c_str(), 0700);
    Key caKey(EVP_EC_gen("P-256"));
    Key serverKey(EVP_EC_gen("P-256"));
    Key clientKey(EVP_EC_gen("P-256"));
    if (!caKey || !serverKey || !clientKey)
        return "cannot generate keys";
    Cert ca = makeCert(caKey.get(), "Tolvane test authority", Kind::Authority, 1, nullptr, nullptr);
    if (!ca)
        return "cannot make the authority's certificate";
    Cert server = makeCert(serverKey.get(), "localhost", Kind::Server, 2, ca.get(), caKey.get());
    Cert client =
        makeCert(clientKey.get(), "tolvane-client", Kind::Client, 3, ca.get(), caKey.get());
    if (!server || !client)
        return "cannot sign the certificates";
    const std::string dir = folder + "/";
    if (!writePem(dir + "ca.pem", ca.get(), nullptr) ||
        !writePem(dir + "ca.key", nullptr, caKey.get()) ||
        !writePem(dir + "server.pem", server.get(), nullptr) ||
        !writePem(dir + "server.key", nullptr, serverKey.get()) ||
        !writePem(dir + "client.pem", client.get(), clientKey.get()))
        return "cannot write the certificates to " + folder;
    return {};
}

} // namespace cloudsim
