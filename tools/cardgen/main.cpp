// tolvane-cardgen: makes a registration card of our own for the virtual card,
// with a root, a document signer and a chip key made on the spot.
//
//   tolvane-cardgen --out FOLDER [--base CARD] [--ecc] [--fault NAME]
//                   [--no-security-object] [--no-eu-signatures]
//
// Writes FOLDER/card.card (for tolvane-vcard --card), FOLDER/csca/root.pem (the
// root to trust: [Advanced] CscaFolder=FOLDER/csca) and FOLDER/root.crl (its
// revocation list: CrlFile). Faults: none, data, late-data, unknown-root,
// revoked, other-chip-key, expired-signer.
#include "CardMaker.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tolvane-cardgen"));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Makes a registration card with a root, signer and chip key of its own."));
    parser.addHelpOption();
    const QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("Folder to write."),
                                       QStringLiteral("folder"));
    const QCommandLineOption baseOption(
        QStringLiteral("base"), QStringLiteral("Card file with the registration data."),
        QStringLiteral("card"), QStringLiteral(TOLVANE_VCARD_SAMPLE));
    const QCommandLineOption eccOption(QStringLiteral("ecc"),
                                       QStringLiteral("A chip with a brainpoolP320r1 key."));
    const QCommandLineOption faultOption(QStringLiteral("fault"),
                                         QStringLiteral("What is wrong with the card."),
                                         QStringLiteral("name"), QStringLiteral("none"));
    const QCommandLineOption noObjectOption(QStringLiteral("no-security-object"),
                                            QStringLiteral("No EF.SOd and no EF.AA."));
    const QCommandLineOption noEuOption(QStringLiteral("no-eu-signatures"),
                                        QStringLiteral("No C0 01/E0 01 and C0 11/E0 11."));
    parser.addOptions({outOption, baseOption, eccOption, faultOption, noObjectOption, noEuOption});
    parser.process(app);

    cardmaker::Recipe recipe;
    if (!parser.isSet(outOption) ||
        !cardmaker::faultFromName(parser.value(faultOption), &recipe.fault)) {
        std::fprintf(stderr, "%s", qPrintable(parser.helpText()));
        return 2;
    }
    recipe.chip =
        parser.isSet(eccOption) ? cardmaker::Recipe::Chip::Ecc : cardmaker::Recipe::Chip::Rsa;
    recipe.securityObject = !parser.isSet(noObjectOption);
    recipe.euSignatures = !parser.isSet(noEuOption);
    cardmaker::Made made;
    const QString error =
        cardmaker::makeCard(parser.value(baseOption), parser.value(outOption), recipe, &made);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "tolvane-cardgen: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("card %s\nroots %s\nrevocation-list %s\n", qPrintable(made.cardFile),
                qPrintable(made.rootFolder), qPrintable(made.revocationList));
    return 0;
}
