#pragma once

#include "core/Numbers.h"

#include <QString>
#include <QStringList>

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

// Whether the command text is a tolvane: link (the scheme in any case, at its
// start) that names no command this program knows: tolvane://bogus,
// tolvane://PIN/1/2, tolvane:/pin/1/2.
bool namesUnknownCommand(const QString &commandText);

struct PinArguments {
    qint32 id;
    Currency amount;
};

// Element 2 as the transaction id (leading number, half to even, 32-bit) and
// element 3 as the amount (four decimals). Throws tolvane::Error when an element
// is missing or a value is out of range.
PinArguments pinArguments(const UrlCommand &command);

// Element 2, unchanged. Throws tolvane::Error when it is missing.
QString etosChassis(const UrlCommand &command);

} // namespace tolvane
