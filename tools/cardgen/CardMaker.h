#pragma once

#include <QString>

// Registration cards of our own, for tests, benchmarks and the demo: a root, a
// document signer and the chip's key are made on the spot, the registration data
// A, B and C come from a card file of the virtual card, and every file the
// genuine article has is made from them:
//
//   00 0D  EF.AA: tag 6F around the chip's public key (RSA-2048, or
//          brainpoolP320r1 with explicit curve parameters as the cards of 2024 have)
//   00 0E  EF.SecurityInfos (EC chips): active authentication with ecdsa-plain-SHA256
//   00 1D  EF.SOd: a CMS SignedData by the document signer over the SHA-256 of
//          every other file, with the content type of RDW's security object
//   C0 01 / C0 11  the document signer's certificate
//   E0 01 / E0 11  its sha256WithRSAEncryption signature over D0 01 / D0 11
//   D0 21  the card file's data C, lengthened past 256 bytes with filler, as the
//          real file is, so that it takes several reads
//
// The card file written for tolvane-vcard holds the chip's private key (aakey), so
// that the virtual card answers any challenge.
namespace cardmaker {

struct Recipe {
    enum class Chip { Rsa, Ecc };
    enum class Fault {
        None,
        DataByteChanged,     // one byte of D0 01 changed after signing
        LateDataByteChanged, // one byte of D0 21, past its first 256, changed after signing
        UnknownRoot,         // the signer's root is not the one handed out
        RevokedSigner,       // the revocation list names the signer
        OtherChipKey,        // the chip signs with another key than EF.AA holds
        ExpiredSigner,       // the signer's certificate ended a year ago
    };
    Chip chip = Chip::Rsa;
    Fault fault = Fault::None;
    bool securityObject = true; // false: a card as other countries make them
    bool euSignatures = true;   // C0 01/E0 01 and C0 11/E0 11
};

struct Made {
    QString cardFile;       // for tolvane-vcard --card
    QString rootFolder;     // holds the root to trust (CscaFolder)
    QString revocationList; // the root's revocation list, PEM (CrlFile)
};

// Makes a card in folder (created when missing) from the registration data of
// baseCard. Empty on success, otherwise what went wrong.
QString makeCard(const QString &baseCard, const QString &folder, const Recipe &recipe, Made *made);

// "none", "data", "late-data", "unknown-root", "revoked", "other-chip-key",
// "expired-signer"; false for another name.
bool faultFromName(const QString &name, Recipe::Fault *fault);

} // namespace cardmaker
