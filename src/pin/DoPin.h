#pragma once

#include "cloud/CloudApi.h"
#include "core/Numbers.h"
#include "core/Reporter.h"
#include "core/Settings.h"
#include "pin/Outbox.h"
#include "pin/PinTerminal.h"

namespace tolvane {

// What a payment needs from the program: the window's settings at the moment of
// the call, the error reporter, the service, and the way terminals are made
// (pinTerminalFactory with the [Advanced] values in the program), and where a
// report that cannot be sent waits (null: the user's outbox in its default folder),
// the locale the outcome is written in (the system's, read at start-up), where the
// cashier follows the payment (null: nowhere), and where receipts are kept (empty:
// the user's receipts folder).
struct PinServices {
    SettingsSource settings;
    Reporter &reporter;
    const CloudApi &cloud;
    PinTerminalFactory terminals;
    Outbox *outbox = nullptr;
    QLocale locale = QLocale::c();
    CashierDisplay *display = nullptr;
    QString receiptFolder = {};
};

// The outcome values that are not amounts.
inline constexpr Currency kPinNoTerminal = Currency::fromWhole(-2); // kind "geen"
inline constexpr Currency kPinNothingPaid = Currency::fromWhole(-1);

// One card payment on the configured terminal, and its report to the service.
// Each failing step is reported under "Form frmMain_Form DoPin" and the payment
// goes on with its next step; the report is sent in every case. A report that
// cannot be sent is reported and kept in the outbox, which delivers it later; the
// message says whether it was kept or, when the outbox cannot be written, lost.
// After the report the cashier is told what the terminal had to say beyond the
// outcome (why nothing was charged, what failed beside a payment that went
// through). Returns the outcome (-2 no terminal, -1 nothing paid, else the amount
// paid, negative for a refund).
Currency DoPin(qint32 ID_Transaction, Currency curAmount, const PinServices &services);

// A payment that is not made, because its command could not be read: the service
// hears -1 for the transaction, kept in the outbox when it cannot be sent.
void refusePin(qint32 ID_Transaction, const PinServices &services);

// An outcome as the report writes it: under the user's regional settings, trimmed.
QString pinOutcomeText(Currency outcome, const QLocale &locale);

} // namespace tolvane
