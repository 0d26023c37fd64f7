#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <array>

// What a registration card holds: its application and the files in it, by their
// identifiers. The read and the proof that a card is genuine both go by these.
//
//   00 0D  EF.AA, the public key of the chip (tag 6F around a SubjectPublicKeyInfo)
//   00 0E  EF.SecurityInfos, the algorithm of an ECDSA chip (tag 6E)
//   00 1D  EF.SOd, the security object: a CMS SignedData over the hash of every file
//   C0 01 / C0 11  the document signer's certificate for Signature_A / _B
//   D0 01 / D0 11 / D0 21  the registration data A, B and C
//   E0 01 / E0 11  Signature_A / _B over the whole of D0 01 / D0 11
namespace tolvane {

// The registration application's identifier (AID).
inline const QByteArray kRegistrationApplication = QByteArray::fromHex("A0000004564556522D3031");

namespace cardfile {
constexpr quint16 kActiveAuthentication = 0x000D;
constexpr quint16 kSecurityInfos = 0x000E;
constexpr quint16 kSecurityObject = 0x001D;
constexpr quint16 kSignerA = 0xC001;
constexpr quint16 kSignerB = 0xC011;
constexpr quint16 kRegistrationA = 0xD001;
constexpr quint16 kRegistrationB = 0xD011;
constexpr quint16 kRegistrationC = 0xD021;
constexpr quint16 kSignatureA = 0xE001;
constexpr quint16 kSignatureB = 0xE011;

// The files of card data A, B and C, in that order.
constexpr std::array<quint16, 3> kRegistrationFiles{kRegistrationA, kRegistrationB, kRegistrationC};
} // namespace cardfile

} // namespace tolvane
