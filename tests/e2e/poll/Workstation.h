#pragma once
// What the resident program meets on a counter workstation: the cloud simulator as
// the service, a real pcscd with the virtual reader and the card outside it, and
// the two linked folders.
#include "ProgramUnderTest.h"
#include "cloudsim/CloudSim.h"
#include "pcscd/PcscdHarness.h"
#include "pcscd/VirtualCardProcess.h"

#include <QDir>
#include <QTemporaryDir>

namespace tolvane::testing {

class Workstation {
public:
    CloudSim sim;
    PcscdHarness pcscd;
    VirtualCardProcess card{pcscd};

    QString invoices() const { return m_dir.filePath(QStringLiteral("Rekeningen")); }
    QString documents() const { return m_dir.filePath(QStringLiteral("Documenten")); }

    // Starts the simulator, pcscd and the card (not inserted), makes the folders and
    // keeps `password` in the keyring; false with the reason in `error`.
    bool start(const QString &password, QString *error) {
        VirtualCardOptions options;
        options.inserted = false;
        if (!sim.start())
            *error = sim.errorString();
        else if (!pcscd.start())
            *error = pcscd.errorString();
        else if (!card.start(options))
            *error = card.errorString();
        else if (!QDir().mkpath(invoices()) || !QDir().mkpath(documents()))
            *error = QStringLiteral("cannot make the linked folders");
        else
            return ProgramUnderTest::storePassword(password, error);
        return false;
    }

    // The resident program in cloud mode with this account, against the simulator
    // and with both folders linked.
    void configure(ProgramUnderTest &program, const QString &account) const {
        program.setSetting("Settings", "Type", "1");
        program.setSetting("Settings", "CDKey", account);
        program.setSetting("Settings", "Path0", invoices());
        program.setSetting("Settings", "Path1", documents());
        program.setAdvanced("CloudUrl", sim.baseUrl());
        program.setAdvanced("CaFile", sim.caFile());
    }

private:
    QTemporaryDir m_dir;
};

} // namespace tolvane::testing
