/*
 * Runs one PIN payment and reports its outcome to the service. DoPin reads the settings and makes
 * a terminal of the configured kind. It fills a PaymentRequest from the settings and services,
 * then turns what pay() returns into a single amount. Steps run under guarded with the DoPin
 * label, and each later step still runs after a failure. report() sends the outcome as locale text
 * and keeps it in the outbox when sending fails. refusePin reports nothing paid for a transaction
 * without using a terminal.
 */
#include "pin/DoPin.h"

#include "core/Error.h"
#include "core/Labels.h"
#include "core/Logging.h"

#include <QLocale>

namespace tolvane {

namespace {

QString kindText(PinTerminalKind kind) {
    switch (kind) {
    case PinTerminalKind::Unchosen:
        return QStringLiteral("unchosen");
    case PinTerminalKind::None:
        return QStringLiteral("none");
    case PinTerminalKind::Serial:
        return QStringLiteral("serial");
    case PinTerminalKind::Network:
        return QStringLiteral("network");
    }
    // A value outside the enumerators still shows its number in the log.
    return QStringLiteral("unknown (%1)").arg(static_cast<int>(kind));
}

// The client port text read as a number (its leading number, 0 for none), in
// words for the cashier when it is too large for one.
double portNumber(const QString &text) {
    try {
        return leadingNumber(text);
    } catch (const Error &) {
        // Only the first 40 characters of the port text go into the message.
        throw Error(QStringLiteral("De poort '%1' van de betaalautomaat is geen bruikbaar getal")
                        .arg(text.left(40)));
    }
}

// Sends the report; when that fails, keeps it in the outbox and reports the failure
// once, saying whether the outcome waits there or is lost.
void report(const PinServices &services, const Account &account, qint32 id, const QString &amount) {
    QString description;
    try {
        services.cloud.pinOutcome(account, id, amount);
        return;
    } catch (const Error &error) {
        description = error.description();
    } catch (const std::exception &error) {
        description = QString::fromLocal8Bit(error.what());
    }
    try {
        if (services.outbox) {
            services.outbox->keep(id, amount);
        } else {
            // Without an outbox among the services, one is made on the reporter for this keep.
            Outbox(services.reporter).keep(id, amount);
        }
        description += QStringLiteral(" (de uitkomst %1 van transactie %2 is bewaard en wordt "
                                      "verzonden zodra de dienst bereikbaar is)")
                           .arg(amount)
                           .arg(id);
    } catch (const std::exception &error) {
        // When keeping fails with an Error, its description is used; any other exception gives its
        // what() text.
        const auto *kept = dynamic_cast<const Error *>(&error);
        description += QStringLiteral(" (de uitkomst %1 van transactie %2 kon niet worden "
                                      "bewaard en is verloren: %3; meld de uitkomst aan het "
                                      "kantoor)")
                           .arg(amount)
                           .arg(id)
                           .arg(kept ? kept->description() : QString::fromLocal8Bit(error.what()));
    }
    // One report covers both the failed send and whether the outcome was kept or lost.
    services.reporter.ReportError(labels::DoPin, description);
}

} // namespace

QString pinOutcomeText(Currency outcome, const QLocale &locale) {
    return outcome.toText(locale).trimmed();
}

Currency DoPin(qint32 ID_Transaction, Currency curAmount, const PinServices &services) {
    Reporter &reporter = services.reporter;
    const QString &label = labels::DoPin;

    Settings settings;
    // When reading fails, the settings stay default-made; the account built from them is still
    // used for the report.
    guarded(reporter, label, [&] { settings = services.settings(); });

    // Nothing is paid unless a terminal says so: a terminal that cannot be made or
    // fails reports -1, never the amount asked for.
    Currency outcome = kPinNothingPaid;
    QStringList notices;
    const PinTerminalKind kind = settings.pinTerminal;
    qCDebug(lcPin).noquote() << "payment: transaction" << ID_Transaction << "amount"
                             << curAmount.toText(QLocale::c()) << "terminal" << kindText(kind);
    if (kind == PinTerminalKind::None) {
        // No terminal is made, and the outcome sent is kPinNoTerminal.
        outcome = kPinNoTerminal;
    } else if (kind == PinTerminalKind::Serial || kind == PinTerminalKind::Network) {
        std::unique_ptr<PinTerminal> terminal;
        guarded(reporter, label, [&] {
            terminal = services.terminals(kind);
            // A null terminal becomes an Error so that it is reported, and no payment is
            // attempted.
            if (!terminal)
                throw Error(QStringLiteral("De betaalautomaat kan niet worden aangestuurd"));
        });
        if (terminal) {
            PaymentRequest request;
            request.amount = curAmount;
            request.transactionId = ID_Transaction;
            request.terminal.comPort = settings.comPort;
            request.terminal.server = settings.terminalServer;
            // A port text that is no usable number is reported; the terminal then
            // refuses port 0 in words of its own.
            if (kind == PinTerminalKind::Network)
                guarded(reporter, label,
                        [&] { request.terminal.port = portNumber(settings.terminalPort); });
            request.display = services.display;
            request.receiptFolder = services.receiptFolder;
            PaymentOutcome paid;
            // If pay() throws, paid keeps its default-made values, and its charged amount becomes
            // the outcome.
            guarded(reporter, label, [&] { paid = terminal->pay(request); });
            if (!paid.failure.isEmpty())
                reporter.ReportError(label, paid.failure);
            outcome = paid.charged;
            notices = paid.notices;
            terminal.reset();
        }
    } else {
        // Neither kind gets a terminal, and the outcome stays kPinNothingPaid.
        guarded(reporter, label, [&] {
            throw Error(
                kind == PinTerminalKind::Unchosen
                    ? QStringLiteral("Er is geen PIN-module gekozen")
                    : QStringLiteral("De PIN-module %1 is onbekend").arg(static_cast<int>(kind)));
        });
    }
    // An outcome equal to a default-made Currency is recorded as nothing paid.
    if (outcome == Currency())
        outcome = kPinNothingPaid;

    // The trimmed text in the given locale is what goes both to the service and to the outbox.
    const QString outcomeText = pinOutcomeText(outcome, services.locale);
    qCInfo(lcPin).noquote() << "payment: transaction" << ID_Transaction << "amount"
                            << curAmount.toText(QLocale::c()) << "outcome" << outcomeText;
    report(services, Account::from(settings), ID_Transaction, outcomeText);
    // Notices are shown as warnings only after the outcome has been reported.
    for (const QString &notice : std::as_const(notices))
        reporter.showMessage(notice, MessageIcon::Warning);
    return outcome;
}

// Settings are read only for the account. The outcome sent is always kPinNothingPaid in the given
// locale.
void refusePin(qint32 ID_Transaction, const PinServices &services) {
    Settings settings;
    guarded(services.reporter, labels::DoPin, [&] { settings = services.settings(); });
    const QString outcomeText = pinOutcomeText(kPinNothingPaid, services.locale);
    qCDebug(lcPin).noquote() << "payment: transaction" << ID_Transaction << "refused; outcome"
                             << outcomeText;
    report(services, Account::from(settings), ID_Transaction, outcomeText);
}

} // namespace tolvane
