#pragma once

#include "core/Error.h"
#include "core/Numbers.h"

#include <QString>

namespace tolvane::opi {

// What the terminal's results mean, in words for the cashier.

// An amount as the cashier reads it, without its sign: "€ 12,50".
QString euros(Currency amount);

// What an OverallResult means ("de betaalautomaat is bezet"); any spelling of a
// known result, and a word for an empty or unknown one.
QString resultText(const QString &result);

// The text with its first letter in upper case.
QString capitalized(QString text);

// The text followed by the terminal's own reason, when it gave one.
QString withReason(const QString &text, const QString &reason);

// A payment whose outcome nobody knows: the cashier must look at the terminal,
// and the service hears that nothing was paid.
Error unknownOutcome(const QString &cause);

} // namespace tolvane::opi
