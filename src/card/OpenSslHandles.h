#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

// Owners of OpenSSL objects: each frees its object with OpenSSL's own call when
// it goes out of scope. An object taken from OpenSSL with a get0 call is not
// owned; one taken with get1 (or up_ref) is.
namespace tolvane::openssl {

template <typename T, void (*Free)(T *)> struct Deleter {
    void operator()(T *p) const { Free(p); }
};
template <typename T, void (*Free)(T *)> using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using Algor = Owned<X509_ALGOR, X509_ALGOR_free>;
using Bio = Owned<BIO, BIO_free_all>;
using Cert = Owned<X509, X509_free>;
using Cms = Owned<CMS_ContentInfo, CMS_ContentInfo_free>;
using Crl = Owned<X509_CRL, X509_CRL_free>;
using EcSig = Owned<ECDSA_SIG, ECDSA_SIG_free>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using KeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using Object = Owned<ASN1_OBJECT, ASN1_OBJECT_free>;
using Store = Owned<X509_STORE, X509_STORE_free>;
using StoreCtx = Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using Time = Owned<ASN1_TIME, ASN1_TIME_free>;

// A DER SEQUENCE (or SET) of any elements, with the elements it holds.
struct SequenceFree {
    void operator()(ASN1_SEQUENCE_ANY *s) const { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
};
using Sequence = std::unique_ptr<ASN1_SEQUENCE_ANY, SequenceFree>;

} // namespace tolvane::openssl
