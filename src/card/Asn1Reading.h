#pragma once

#include "card/OpenSslHandles.h"

#include <QByteArray>
#include <QString>

// Reading what a card gives with OpenSSL: DER elements, names and dates of
// certificates, hashes, and OpenSSL's errors as text. Part of the card check
// (CardVerifier.h); used inside the card library only.
namespace tolvane::verifier {

using namespace tolvane::openssl;

const unsigned char *bytesOf(const QByteArray &bytes);
// A read-only memory BIO over the bytes, which must outlive it.
Bio memoryBio(const QByteArray &bytes);
// What a memory BIO holds.
QByteArray bioBytes(BIO *bio);

// The latest OpenSSL error of this thread, as text; the queue is emptied.
QString sslError();

// An object identifier in dotted form; empty when it is none.
QString objectText(const ASN1_OBJECT *object);
// The common name of a certificate name, or why there is none to show.
QString commonName(const X509_NAME *name);
// "<subject> (uitgegeven door <issuer>)".
QString describe(X509 *cert);
// yyyy-mm-dd, or "?".
QString dateText(const ASN1_TIME *time);

// The hash of first and then second; empty when OpenSSL fails.
QByteArray digest(const EVP_MD *md, const QByteArray &first, const QByteArray &second = {});
// Equal and not empty, compared in constant time.
bool sameBytes(const QByteArray &a, const QByteArray &b);

// A DER SEQUENCE of any elements, taking the whole input; null when it is none.
Sequence parseSequence(const unsigned char *data, long length);
// The SEQUENCE an element holds; null when it holds none.
Sequence parseSequence(const ASN1_TYPE *element);
// The element at index when it is of the ASN.1 type; null otherwise.
const ASN1_TYPE *elementAt(const Sequence &sequence, int index, int type);
QByteArray octets(const ASN1_STRING *string);

// The content of a BER-TLV object with the given application tag (6E, 6F): the
// bytes inside it. Empty when the bytes hold something else.
QByteArray applicationContent(const QByteArray &bytes, int tag);

// A plain ECDSA signature (R || S, each half the length) as DER; empty when it is
// none.
QByteArray plainToDer(const QByteArray &plain);
// True when the bytes are one whole DER ECDSA signature.
bool isDerSignature(const QByteArray &bytes);

} // namespace tolvane::verifier
