#pragma once

#include "card/CardVerifier.h"

#include <openssl/evp.h>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

// The security object (EF.SOd): a CMS SignedData whose content lists the hash of
// every file. Part of the card check (CardVerifier.h); used inside the card
// library only.
namespace tolvane::verifier {

// The list of file hashes in a security object's content (RDWIdsSecurityObject):
// SEQUENCE { version, hash AlgorithmIdentifier, SEQUENCE OF SEQUENCE { file id,
// hash } }.
struct HashList {
    const EVP_MD *md = nullptr;
    QList<quint16> order;
    QMap<quint16, QByteArray> hashes;
    QString problem; // empty when the list was read
};

HashList parseHashList(const QByteArray &content);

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
                                        const std::optional<QDateTime> &at);

} // namespace tolvane::verifier
