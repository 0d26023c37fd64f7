#pragma once

#include "card/RegistrationCard.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

// Proof that a registration card is genuine, as pure functions over the bytes the
// card gave. Every cryptographic step is OpenSSL's: the CMS signature of the
// security object, the X.509 chain to a trusted root and the revocation lists,
// the SHA-2 hashes, the RSA public operation of active authentication (ISO 9796-2
// scheme 1) and ECDSA. The card's files are named in RegistrationCard.h.
namespace tolvane {

// "D0 01" for 0xD001.
QString fileName(quint16 file);

// What a card failed, as the warning box names it.
enum class CardFault {
    DataChanged,   // a file differs from what the issuer signed
    ChipCopied,    // the chip did not prove that it holds the card's private key
    UnknownIssuer, // the signer does not chain to a trusted root
    Revoked,       // the signer is on the revocation list
};
// "de gegevens zijn gewijzigd", "de chip is een kopie", "onbekende uitgever",
// "ingetrokken".
QString cardFaultText(CardFault fault);

// The roots that the signers of registration cards must chain to, with the
// revocation lists of those roots. A value that is cheap to copy and safe to read
// from several threads once it is built.
class CardTrust {
public:
    CardTrust();

    // Adds every certificate found in the files of a folder: PEM (several in one
    // file) or DER. Returns how many were added; a folder or file that gives no
    // certificate is told in *problems.
    int addRootFolder(const QString &folder, QStringList *problems);
    // Adds the certificates of PEM or DER bytes; returns how many.
    int addRoots(const QByteArray &bytes);
    // Adds a revocation list (PEM or DER) issued and signed by one of the roots
    // added before. False, with the reason in *problem, when it cannot be read or
    // no trusted root issued it.
    bool addRevocationList(const QString &path, QString *problem);
    bool addRevocationList(const QByteArray &bytes, QString *problem);

    int rootCount() const;
    int revocationListCount() const;

    struct Data;
    const Data &data() const { return *m_data; }

private:
    void detach();
    std::shared_ptr<Data> m_data;
};

// The files a security object lists, in its order, without checking anything:
// what a reader must read. Empty when the bytes are no security object.
QList<quint16> securityObjectFiles(const QByteArray &securityObject);

// What the card gave when it was read for verification.
struct CardImage {
    QMap<quint16, QByteArray> files;   // whole contents, as read
    QMap<quint16, QString> unreadable; // files the card would not give, and why
    QList<quint16> absent;             // files the card does not have (6A 82)
    // INTERNAL AUTHENTICATE: the challenge sent and the answer without its status
    // word; answerProblem says why there is no answer.
    QByteArray challenge;
    QByteArray answer;
    QString answerProblem;
};

// The outcome for one card.
struct CardVerdict {
    enum class Outcome { Genuine, Failed, NotVerifiable };
    Outcome outcome = Outcome::NotVerifiable;
    QList<CardFault> faults; // Failed: each fault once, in the order found
    QString route;           // Genuine: how it was proven
    QString signer;          // the document signer's subject, when known
    QStringList details;     // what was found, for the log

    void fail(CardFault fault, const QString &detail);
};

// Verifies a card from its files. With a security object: passive authentication
// (the CMS signature, the signer's chain to a trusted root, the revocation lists,
// the hash of every file listed, D0 01, D0 11 and D0 21 listed) and, when EF.AA is
// listed, active authentication of the answer to the challenge. A signer whose
// certificate has passed its end date does not make a card false. Without a
// security object: Signature_A and _B over D0 01 and D0 11 with the certificates
// in C0 01 and C0 11; a card without them, or whose signer is not trusted here, is
// not verifiable. at: the moment to verify at (none: now).
CardVerdict judgeCard(const CardImage &image, const CardTrust &trust,
                      const std::optional<QDateTime> &at = std::nullopt);

// Active authentication alone: the answer of the chip whose EF.AA (and, for
// ECDSA, EF.SecurityInfos, which may be empty) is given to a challenge. RSA keys
// answer with an ISO 9796-2 scheme 1 signature (6A || M1 || hash(M1 || challenge)
// || trailer); EC keys with a plain R || S ECDSA signature over the challenge.
// Empty when the answer proves the key; otherwise why not.
QString checkActiveAuthentication(const QByteArray &efAa, const QByteArray &securityInfos,
                                  const QByteArray &challenge, const QByteArray &answer);

} // namespace tolvane
