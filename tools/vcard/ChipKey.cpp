/*
 * Answers a chip's INTERNAL AUTHENTICATE from a private key given as PEM or DER bytes. readKey
 * parses the key afresh on each call. chipKeyProblem checks the key once up front, and chipAnswer
 * picks rsaAnswer or ecAnswer by the key's base type. rsaAnswer fills a message of exactly the
 * modulus size for the raw private-key operation, while ecAnswer signs with SHA-256 and turns the
 * DER signature into fixed-width R and S.
 */
#include "ChipKey.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>

namespace {

// Lets unique_ptr release the key with EVP_PKEY_free, so each return path that holds a Key frees
// it.
struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// PEM is tried first; if that fails, the same bytes are read as DER, whose key type
// d2i_AutoPrivateKey detects. The error queue is cleared either way, so the failed attempt leaves
// nothing queued for later OpenSSL calls. The result is null when neither form parses.
Key readKey(const QByteArray &bytes) {
    BIO *bio = BIO_new_mem_buf(bytes.constData(), int(bytes.size()));
    Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    if (!key) {
        const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
        key.reset(d2i_AutoPrivateKey(nullptr, &p, long(bytes.size())));
    }
    ERR_clear_error();
    return key;
}

QByteArray sha256(const QByteArray &a, const QByteArray &b) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, a.constData(), size_t(a.size()));
    EVP_DigestUpdate(ctx, b.constData(), size_t(b.size()));
    EVP_DigestFinal_ex(ctx, out, &length);
    EVP_MD_CTX_free(ctx);
    return QByteArray(reinterpret_cast<const char *>(out), length);
}

QByteArray rsaAnswer(EVP_PKEY *key, const QByteArray &challenge, QString *error) {
    const int size = EVP_PKEY_get_size(key);
    // Leaves room for the one header byte, the 32-byte hash and the two trailing bytes, so the
    // message is exactly the modulus size: a 2048-bit key gives size 256 and 221 random bytes of
    // M1.
    const int m1Size = size - 1 - 32 - 2;
    QByteArray m1(m1Size, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(m1.data()), m1Size);
    const QByteArray message =
        QByteArray(1, '\x6A') + m1 + sha256(m1, challenge) + QByteArray::fromHex("34CC");
    QByteArray answer(size, '\0');
    size_t length = size_t(size);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    // RSA_NO_PADDING makes signing the bare private-key operation, which takes input of exactly
    // the modulus length; that is why M1 is sized as above.
    const bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                    EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char *>(answer.data()), &length,
                                  reinterpret_cast<const unsigned char *>(message.constData()),
                                  size_t(message.size())) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        *error = QStringLiteral("the RSA key cannot sign");
        return {};
    }
    answer.truncate(qsizetype(length));
    return answer;
}

QByteArray ecAnswer(EVP_PKEY *key, const QByteArray &challenge, QString *error) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    size_t length = 0;
    QByteArray der;
    // The first EVP_DigestSign, with a null buffer, only reports the largest signature size. The
    // second call signs, and its DER result can be shorter, hence the truncate.
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(ctx, nullptr, &length,
                             reinterpret_cast<const unsigned char *>(challenge.constData()),
                             size_t(challenge.size())) == 1;
    if (ok) {
        der.resize(qsizetype(length));
        ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(der.data()), &length,
                            reinterpret_cast<const unsigned char *>(challenge.constData()),
                            size_t(challenge.size())) == 1;
        der.truncate(qsizetype(length));
    }
    EVP_MD_CTX_free(ctx);
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    ECDSA_SIG *sig = ok ? d2i_ECDSA_SIG(nullptr, &p, long(der.size())) : nullptr;
    if (!sig) {
        *error = QStringLiteral("the EC key cannot sign");
        return {};
    }
    // Plain form: R and S, each as long as the curve's order.
    const int half = (EVP_PKEY_get_bits(key) + 7) / 8;
    QByteArray plain(2 * half, '\0');
    auto *out = reinterpret_cast<unsigned char *>(plain.data());
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out, half);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out + half, half);
    ECDSA_SIG_free(sig);
    return plain;
}

} // namespace

QString chipKeyProblem(const QByteArray &privateKey) {
    const Key key = readKey(privateKey);
    if (!key)
        return QStringLiteral("no private key (PEM or DER)");
    const int type = EVP_PKEY_get_base_id(key.get());
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC)
        return QStringLiteral("neither an RSA nor an EC key");
    return {};
}

QByteArray chipAnswer(const QByteArray &privateKey, const QByteArray &challenge, QString *error) {
    const Key key = readKey(privateKey);
    if (!key) {
        *error = QStringLiteral("no private key");
        return {};
    }
    // Any key that is not RSA goes to ecAnswer; VirtualCard::load has already rejected other key
    // types through chipKeyProblem.
    return EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA ? rsaAnswer(key.get(), challenge, error)
                                                           : ecAnswer(key.get(), challenge, error);
}
