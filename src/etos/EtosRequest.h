#pragma once

#include "core/Reporter.h"
#include "core/Settings.h"

#include <QByteArray>
#include <QString>

namespace tolvane {

// The catalogue's two-letter brand code for the first three characters of a
// chassis number (exact, case-sensitive); empty when the prefix is not known.
QString etosBrandCode(const QString &strChassis);

// The "SelectModel" request as it goes on the wire: one line of Windows-1252 text
// ending in CR LF, with the chassis number XML-escaped in FGST and the brand code
// in HSN.
QByteArray etosSelectModelRequest(const QString &strChassis, const QString &brandCode);

// Asks the catalogue on 127.0.0.1 at [Advanced] EtosCatalogPort to select the
// model of a chassis number, and returns once the request has been written and the
// connection closed. An unknown prefix shows "Geen ETOS-chassisnummer: " and the
// number as a warning and sends nothing. A catalogue that does not listen is
// passed over in silence; other failures are reported under DoEtos. The thread's
// events (user input aside) run while it waits, for at most a few seconds per
// step (see core/EventWait.h). The caller ends the process afterwards.
void DoEtos(const QString &strChassis, Reporter &reporter, const Advanced &advanced);

} // namespace tolvane
