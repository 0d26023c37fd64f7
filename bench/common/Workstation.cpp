/*
 * Builds the temporary workstation the benchmarks share and points a program at it. The
 * constructor starts pcscd, the virtual card out of the reader when asked, and the cloud
 * simulator, then makes the two linked folders and stores the password in the keyring; any failed
 * step ends the benchmark through fail with the given name. configure then writes the program's
 * settings against the simulator's address and authority file.
 */
#include "common/Workstation.h"

#include "common/Measure.h"

#include <QDir>

namespace tolvane::bench {

// The two folder paths come from m_world in the initializer list, which works because m_world is
// declared before them.
Workstation::Workstation(const char *program, Card card, const CloudSim::Options &simOptions)
    : sim(simOptions), m_invoices(m_world.filePath(QStringLiteral("invoices"))),
      m_documents(m_world.filePath(QStringLiteral("documents"))) {
    if (!m_world.isValid())
        fail(program, QStringLiteral("no temporary folder: %1").arg(m_world.errorString()));
    if (!pcscd.start())
        fail(program, pcscd.errorString());
    // With Card::None the card process is never started here.
    if (card == Card::OutOfReader) {
        testing::VirtualCardOptions options;
        options.inserted = false;
        if (!this->card.start(options))
            fail(program, this->card.errorString());
    }
    if (!sim.start())
        fail(program, sim.errorString());
    for (const QString &folder : {m_invoices, m_documents})
        if (!QDir().mkpath(folder))
            fail(program, QStringLiteral("cannot make %1").arg(folder));
    QString error;
    if (!ProgramUnderTest::storePassword(QStringLiteral("bench"), &error))
        fail(program, QStringLiteral("no keyring: %1").arg(error));
}

void Workstation::configure(ProgramUnderTest &program, const QString &serviceUrl) const {
    const QString settings = QStringLiteral("Settings");
    program.setSetting(settings, QStringLiteral("Type"), QStringLiteral("1"));
    program.setSetting(settings, QStringLiteral("CDKey"), QStringLiteral("bench"));
    program.setSetting(settings, QStringLiteral("Path0"), m_invoices);
    program.setSetting(settings, QStringLiteral("Path1"), m_documents);
    // An empty serviceUrl falls back to the simulator, but CaFile below stays the simulator's
    // either way.
    program.setAdvanced(QStringLiteral("CloudUrl"),
                        serviceUrl.isEmpty() ? sim.baseUrl() : serviceUrl);
    program.setAdvanced(QStringLiteral("CaFile"), sim.caFile());
}

} // namespace tolvane::bench
