#pragma once

#include <QLoggingCategory>

// One logging category per library. Debug lines are off unless QT_LOGGING_RULES
// switches them on, e.g. QT_LOGGING_RULES="tolvane.*.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcApp)
Q_DECLARE_LOGGING_CATEGORY(lcCard)
Q_DECLARE_LOGGING_CATEGORY(lcCloud)
Q_DECLARE_LOGGING_CATEGORY(lcPoll)
Q_DECLARE_LOGGING_CATEGORY(lcPin)
Q_DECLARE_LOGGING_CATEGORY(lcEtos)

namespace tolvane {

// The one message handler of the program. Every line goes to standard error:
//
//   tolvane: information: <text>   a message box (category tolvane.app, info)
//   tolvane: warning: <text>       a message box (tolvane.app, warning)
//   tolvane: critical: <text>      a message box (tolvane.app, critical)
//   tolvane: <library>: <text>     a library's warnings, and its debug lines when
//                                  switched on (e.g. "tolvane: cloud: GET /card.php")
//
// A library's information lines are not written to standard error.
//
// Line breaks in the text are written as \r and \n, a backslash as \\, so that
// every message stays on one line. Messages of Qt's own categories keep Qt's
// plain form, so nothing but the program's own lines starts with "tolvane: ".
void installMessageHandler();

// The line the handler writes for a message of a category at a level.
QString logLine(QtMsgType type, const char *category, const QString &text);

} // namespace tolvane
