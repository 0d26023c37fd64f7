#pragma once

#include "core/Numbers.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace tolvane {

// A command on the program's command line, as the cloud application's browser
// passes it: the whole address that was opened, e.g. tolvane://pin/1047/35.50.
struct UrlCommand {
    enum class Kind { None, Pin, Etos };
    Kind kind = Kind::None;
    // The text split at every "/": element 0 is what stands before the first "/",
    // element 1 the command word.
    QStringList elements;
};

// The command text: the arguments after the program's own name, joined by spaces.
QString commandText(const QStringList &arguments);

// Every "tolvane:/" removed (letters compared without regard to case); then a
// payment when the rest begins with "/pin", a catalogue request when it begins
// with "/etos" (both case-sensitive), otherwise none.
UrlCommand parseCommand(const QString &commandText);

// The elements of a payment command. A payment charges exactly what the command
// says or nothing: the id must be a plain whole number (digits, optionally after a
// "-") within 32 bits, the amount a plain amount ("35.50": digits, optionally a
// "." and up to four decimals, optionally after a "-"). A decimal comma, an
// escape such as %35, a blank or any other stray character, an exponent or a
// number out of range makes the command unusable.

// Whether the command text is a tolvane: link (the scheme in any case, at its
// start) that names no command this program knows: tolvane://bogus,
// tolvane://PIN/1/2, tolvane:/pin/1/2.
bool namesUnknownCommand(const QString &commandText);

struct PinArguments {
    std::optional<qint32> id;       // the id, when it could be read
    std::optional<Currency> amount; // the amount, when it could be read
    QString problem;                // what is wrong, in Dutch; empty when both were read

    bool usable() const { return id && amount; }
};

// Element 2 as the transaction id and element 3 as the amount, read as above.
// Never throws: what cannot be read is said in problem.
PinArguments pinArguments(const UrlCommand &command);

// The message the cashier sees for an unusable payment command: what is wrong,
// that nothing was charged, and whether the service hears -1 for the id.
QString refusedPinMessage(const PinArguments &arguments);

// Element 2, unchanged. Throws tolvane::Error when it is missing.
QString etosChassis(const UrlCommand &command);

} // namespace tolvane
