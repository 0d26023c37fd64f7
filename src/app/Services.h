#pragma once

#include "core/Numbers.h"
#include "core/Settings.h"

#include <QString>

namespace tolvane {

// What the application shell asks of the subsystems: the work of start-up, the
// commands, and the two requests of the window. The program's subsystems
// (Subsystems) are the one implementation; window tests give their own. Any call
// may throw tolvane::Error; the shell reports it under the calling procedure's
// label and goes on.
//
// Thread rule: every call comes from the user-interface thread, except
// accountTest, which the shell runs on a thread of the account test's own.
class Services {
public:
    virtual ~Services() = default;

    // The workstation address the service is told.
    virtual QString GetLocalIP() = 0;

    // The commands of a command start.
    virtual void DoPin(qint32 ID_Transaction, Currency curAmount) = 0;
    virtual void DoEtos(const QString &strChassis) = 0;
    // A payment command that could not be read: the service hears -1 (nothing
    // paid) for the transaction, and no terminal is asked.
    virtual void refusePin(qint32 ID_Transaction) = 0;

    // Payment reports that an earlier run could not send.
    virtual void deliverWaitingReports() = 0;

    // The resident services, in the order start-up starts them. Each start is
    // handed to the thread that does the work and returns at once; what fails
    // there is reported there (under the start-up label where it is a step of
    // start-up).
    virtual void SC_StartListening() = 0;
    virtual void startEtosListener() = 0;
    virtual void startPollLoop() = 0;

    // The account test: the service's reply exactly as received. Blocks until the
    // reply comes, or until stop() abandons the request; called off the
    // user-interface thread, and safe there while the other calls go on.
    virtual QString accountTest(const Settings &settings) = 0;
    // The closing request, sent when the window closes in cloud mode, with a
    // short time limit.
    virtual void closing(const Settings &settings) = 0;

    // The program ends: a request that runs is abandoned (a document it carried
    // stays for the next run), and the poll loop and the listener stop, within a
    // few seconds. Work that does not end in time is logged and left behind.
    virtual void stop() = 0;
};

} // namespace tolvane
