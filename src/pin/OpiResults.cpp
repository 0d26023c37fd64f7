/*
 * Turns amounts and the terminal's results into Dutch text for the cashier, and builds the Error
 * for a payment whose outcome is unknown. These are free functions with no state of their own
 * besides resultText's static table.
 */
#include "pin/OpiResults.h"

#include "pin/OpiMessages.h"

#include <QList>
#include <utility>

namespace tolvane::opi {

QString euros(Currency amount) {
    // Only the magnitude is shown: an amount of -12.50 becomes "€ 12,50", with the point of
    // toPlainText2 replaced by a comma.
    const qint64 units = amount.units() < 0 ? -amount.units() : amount.units();
    return QStringLiteral("€ ") +
           Currency::fromUnits(units).toPlainText2().replace(QLatin1Char('.'), QLatin1Char(','));
}

// What a result means, in words for the cashier.
QString resultText(const QString &result) {
    // Built once, on the first call. Names are matched through isResult, so "BUSY" finds the Busy
    // text.
    static const QList<std::pair<QLatin1String, QString>> texts{
        {QLatin1String("Failure"), QStringLiteral("geweigerd of mislukt aan de betaalautomaat")},
        {QLatin1String("Aborted"), QStringLiteral("afgebroken aan de betaalautomaat")},
        {QLatin1String("Busy"), QStringLiteral("de betaalautomaat is bezet")},
        {QLatin1String("DeviceUnavailable"),
         QStringLiteral("de betaalautomaat is niet beschikbaar")},
        {QLatin1String("Loggedout"), QStringLiteral("de betaalautomaat is afgemeld")},
        {QLatin1String("TimedOut"),
         QStringLiteral("de betaalautomaat kreeg geen antwoord op tijd")},
        {QLatin1String("PartialFailure"),
         QStringLiteral("de betaalautomaat meldt dat een deel van de betaling mislukte")},
        {QLatin1String("UnknownCard"), QStringLiteral("de kaart is onbekend")},
        {QLatin1String("NotSupported"),
         QStringLiteral("de betaalautomaat ondersteunt deze betaling niet")},
        {QLatin1String("CommunicationError"),
         QStringLiteral("de betaalautomaat kan de bank niet bereiken")},
        {QLatin1String("PrintLastTicket"),
         QStringLiteral("de betaalautomaat wil eerst de vorige bon afdrukken")},
    };
    // An empty result gets its own words before the table is searched.
    if (result.isEmpty())
        return QStringLiteral("de betaalautomaat gaf geen uitkomst");
    for (const auto &[name, text] : texts)
        if (isResult(result, name))
            return text;
    // These four results mean the terminal refused the request, and they share one text that
    // quotes the result as the terminal sent it.
    for (const char *name :
         {"FormatError", "ParsingError", "ValidationError", "MissingMandatoryData"})
        if (isResult(result, QLatin1String(name)))
            return QStringLiteral("de betaalautomaat nam het verzoek niet aan (%1)").arg(result);
    // The unknown result is cut to 40 characters so that a long value cannot swamp the message.
    return QStringLiteral("de betaalautomaat gaf de onbekende uitkomst '%1'").arg(result.left(40));
}

QString capitalized(QString text) {
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}

QString withReason(const QString &text, const QString &reason) {
    return reason.isEmpty() ? text
                            : text + QStringLiteral(" (de betaalautomaat meldt: %1)").arg(reason);
}

// Only builds the Error, and callers throw it. The text tells the cashier to check the terminal
// and says the service is handed -1.
Error unknownOutcome(const QString &cause) {
    return Error(QStringLiteral("De uitkomst van de betaling is onbekend: %1. Controleer op de "
                                "betaalautomaat of de betaling gelukt is; de dienst krijgt -1 "
                                "(niets betaald)")
                     .arg(cause));
}

} // namespace tolvane::opi
