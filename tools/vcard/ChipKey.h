#pragma once

#include <QByteArray>
#include <QString>

// The private key of a virtual card's chip, and its answer to INTERNAL
// AUTHENTICATE, as a registration card gives it: an RSA chip signs with ISO
// 9796-2 scheme 1 (6A || M1 || SHA-256(M1 || challenge) || 34 CC, through the raw
// private-key operation), an EC chip with plain ECDSA (R || S) over the challenge
// with SHA-256.

// Empty when the bytes (PEM or DER) are an RSA or EC private key; otherwise why not.
QString chipKeyProblem(const QByteArray &privateKey);

// The chip's answer to the challenge; empty (with *error) when it cannot sign.
QByteArray chipAnswer(const QByteArray &privateKey, const QByteArray &challenge, QString *error);
