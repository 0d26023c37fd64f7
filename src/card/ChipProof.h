#pragma once

#include <QByteArray>
#include <QString>

// Active authentication: the chip proves that it holds the private key whose
// public key EF.AA holds by signing a challenge. Part of the card check
// (CardVerifier.h); used inside the card library only.
namespace tolvane::verifier {

struct ActiveCheck {
    QString problem; // empty: proven
    QString method;  // the key and scheme, for the log
};

// The chip's answer to the challenge, judged with EF.AA's key (and, for ECDSA,
// the algorithm EF.SecurityInfos names; SHA-256 when it is empty).
ActiveCheck checkActive(const QByteArray &efAa, const QByteArray &securityInfos,
                        const QByteArray &challenge, const QByteArray &answer);

} // namespace tolvane::verifier
