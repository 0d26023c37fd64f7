#include "pin/DoPin.h"

#include "core/Error.h"
#include "core/Labels.h"

#include <QLocale>

namespace tolvane {

namespace {

enum PinKind { KindNone = 0, KindSerial = 1, KindClient = 2 };

// Sends the report; when that fails, keeps it in the outbox and reports the failure
// once, saying whether the outcome waits there or is lost.
void report(const PinServices &services, const Account &account, qint32 id, const QString &amount) {
    QString description;
    int location = 0;
    try {
        services.cloud.pinOutcome(account, id, amount);
        return;
    } catch (const Error &error) {
        description = error.description();
        location = error.location();
    } catch (const std::exception &error) {
        description = QString::fromLocal8Bit(error.what());
    }
    try {
        if (services.outbox) {
            services.outbox->keep(id, amount);
        } else {
            Outbox(services.reporter).keep(id, amount);
        }
        description += QStringLiteral(" (de uitkomst %1 van transactie %2 is bewaard en wordt "
                                      "verzonden zodra de dienst bereikbaar is)")
                           .arg(amount)
                           .arg(id);
    } catch (const std::exception &error) {
        const auto *kept = dynamic_cast<const Error *>(&error);
        description += QStringLiteral(" (de uitkomst %1 van transactie %2 kon niet worden "
                                      "bewaard en is verloren: %3; meld de uitkomst aan het "
                                      "kantoor)")
                           .arg(amount)
                           .arg(id)
                           .arg(kept ? kept->description() : QString::fromLocal8Bit(error.what()));
    }
    services.reporter.ReportError(labels::DoPin, description, location);
}

} // namespace

QString pinOutcomeText(Currency outcome) {
    return outcome.toText(QLocale()).trimmed();
}

void sendPinReport(const CloudApi &cloud, const Account &account, qint32 ID_Transaction,
                   Currency outcome) {
    cloud.pinOutcome(account, ID_Transaction, pinOutcomeText(outcome));
}

Currency DoPin(qint32 ID_Transaction, Currency curAmount, const PinServices &services) {
    Reporter &reporter = services.reporter;
    const QString &label = labels::DoPin;

    Settings settings;
    guarded(reporter, label, [&] { settings = services.settings(); });

    // Nothing is paid unless a terminal says so: a terminal that cannot be made or
    // fails reports -1, never the amount asked for.
    Currency outcome = kPinNothingPaid;
    const int kind = settings.cboPinType;
    if (kind == KindNone) {
        outcome = kPinNoTerminal;
    } else if (kind == KindSerial || kind == KindClient) {
        std::unique_ptr<PinTerminal> terminal;
        guarded(reporter, label, [&] {
            terminal =
                services.terminals(kind == KindSerial ? kPinTerminalSerial : kPinTerminalClient);
            if (!terminal)
                throw Error(QStringLiteral("The PIN terminal could not be created"));
        });
        if (terminal) {
            if (kind == KindSerial) {
                guarded(reporter, label, [&] { terminal->PortNr(settings.cboPinPort + 1); });
            } else {
                guarded(reporter, label,
                        [&] { terminal->PortNr(leadingNumber(settings.txtPoort)); });
                guarded(reporter, label, [&] { terminal->Server(settings.txtServer); });
            }
            guarded(reporter, label, [&] { terminal->Amount(curAmount); });
            guarded(reporter, label, [&] { outcome = terminal->StartTransaction(); });
            terminal.reset();
        }
    } else {
        guarded(reporter, label, [&] {
            throw Error(QStringLiteral("The PIN terminal kind %1 is unknown").arg(kind));
        });
    }
    if (outcome == Currency())
        outcome = kPinNothingPaid;

    report(services, Account::from(settings), ID_Transaction, pinOutcomeText(outcome));
    return outcome;
}

} // namespace tolvane
