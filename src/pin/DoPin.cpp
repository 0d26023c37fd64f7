#include "pin/DoPin.h"

#include "core/Error.h"
#include "core/Labels.h"

#include <QLocale>

namespace tolvane {

namespace {

enum PinKind { KindNone = 0, KindSerial = 1, KindClient = 2 };

} // namespace

void sendPinReport(const CloudApi &cloud, const Account &account, qint32 ID_Transaction,
                   Currency outcome) {
    cloud.pinOutcome(account, ID_Transaction, outcome.toText(QLocale()).trimmed());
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

    guarded(reporter, label, [&] {
        sendPinReport(services.cloud, Account::from(settings), ID_Transaction, outcome);
    });
    return outcome;
}

} // namespace tolvane
