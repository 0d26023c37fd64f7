#pragma once

#include "card/CardVerifier.h"

#include <openssl/x509.h>

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

// The document signer's certificate judged against the trusted roots and their
// revocation lists (CardTrust). Part of the card check (CardVerifier.h); used
// inside the card library only.
namespace tolvane::verifier {

struct SignerCheck {
    std::optional<CardFault> fault; // none: the signer chains to a trusted root
    QString detail;                 // why it does not
    QStringList notes;              // what the chain showed beyond that, for the log
};

// A signer whose certificate has passed its end date still passes, with a note;
// so do revocation lists out of date, or none for the signer's issuer. at: the
// moment to verify at (none: now).
SignerCheck checkSigner(X509 *cert, const CardTrust &trust, const std::optional<QDateTime> &at);

} // namespace tolvane::verifier
