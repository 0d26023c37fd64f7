#pragma once
// The garage workstation every whole-program benchmark measures on: a pcscd of
// its own with the virtual reader, the virtual registration card out of the
// reader, the cloud simulator, the account's password in the keyring and two
// empty linked folders; and the program configured against them. Any failure to
// set it up ends the benchmark with one line on standard error.
#include "ProgramUnderTest.h"
#include "cloudsim/CloudSim.h"
#include "pcscd/PcscdHarness.h"
#include "pcscd/VirtualCardProcess.h"

#include <QString>
#include <QTemporaryDir>

namespace tolvane::bench {

class Workstation {
public:
    enum class Card { None, OutOfReader };

    // program: the benchmark's name, for its failure line.
    Workstation(const char *program, Card card = Card::OutOfReader,
                const CloudSim::Options &simOptions = {});
    Workstation(const Workstation &) = delete;
    Workstation &operator=(const Workstation &) = delete;

    // Cloud mode under the account "bench" with the two linked folders, against
    // the simulator (or serviceUrl, when given) trusting its authority.
    void configure(ProgramUnderTest &program, const QString &serviceUrl = {}) const;

    // A path in the workstation's own temporary folder.
    QString filePath(const QString &name) const { return m_world.filePath(name); }
    const QString &invoices() const { return m_invoices; }
    const QString &documents() const { return m_documents; }

    testing::PcscdHarness pcscd;
    testing::VirtualCardProcess card{pcscd};
    CloudSim sim;

private:
    QTemporaryDir m_world;
    QString m_invoices;
    QString m_documents;
};

} // namespace tolvane::bench
