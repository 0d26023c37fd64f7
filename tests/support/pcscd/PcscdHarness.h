#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace tolvane::testing {

// A smart-card service with the virtual reader, for this test alone. start()
// starts a pcscd of its own (in the foreground, with a reader.conf.d that holds
// only the virtual reader) and waits until the virtual reader is listed.
//
// The pcscd is private: it runs in a mount namespace of its own where a folder of
// this process lies over /run, so its socket and pid file (which pcscd keeps at
// /run/pcscd, whatever it is told) are this test's, and its virtual reader listens
// on a free TCP port. The first start() of a process points the PC/SC client
// library at that socket through PCSCLITE_CSOCK_NAME, which programs started later
// (the program under test, the virtual card) inherit. The library takes that name
// at its first call and keeps it: start the harness before anything in the process
// touches PC/SC. A pcscd of the machine, if one runs, is left alone, and tests on
// one machine (other worktrees included) never share a reader.
//
// Where no mount namespace can be had (neither as root nor in a user namespace of
// the developer's own), or with TOLVANE_PCSCD_SHARED set, the harness falls back to
// the machine's service: it uses a pcscd that runs on the standard socket or starts
// one there, with the virtual reader on its usual port, and holds a machine-wide
// lock from the first start() on, so that another run waits instead of sharing it.
//
// stop() and the destructor end only a pcscd started here; it also ends with the
// test process, should that die first. After stop(), start() brings the service
// back on the same socket, with the virtual reader on the same port.
//
//     PcscdHarness pcscd;
//     QVERIFY2(pcscd.start(), qPrintable(pcscd.errorString()));
//     VirtualCardProcess card(pcscd);      // connects to pcscd.cardPort()
//     QVERIFY2(card.start(), qPrintable(card.errorString()));
//     QVERIFY(waitForCard(pcscd.readerName(), true));
class PcscdHarness {
public:
    PcscdHarness();
    ~PcscdHarness();
    PcscdHarness(const PcscdHarness &) = delete;
    PcscdHarness &operator=(const PcscdHarness &) = delete;

    bool start(int timeoutMs = 20000);
    // Starts a pcscd of its own that has no reader at all; false when a pcscd runs
    // already. A later stop() and start() bring the virtual reader, as a reader
    // attached after a program started.
    bool startWithoutReader(int timeoutMs = 20000);
    void stop();

    QString errorString() const { return m_error; }
    bool startedHere() const { return m_process != nullptr; }
    // The first virtual reader, "Virtual PCD 00 00": the one a card on cardPort() fills.
    QString readerName() const { return m_reader; }
    // The TCP port of the first virtual reader (the second one listens on the next
    // port), fixed from the first start() on; 0 before it.
    quint16 cardPort() const { return m_port; }
    // The socket of a private pcscd; empty when the machine's service is shared.
    QString socketPath() const;

    // The reader driver of the virtual reader; empty when vsmartcard-vpcd is missing.
    static QString driverPath();

private:
    // Chooses, once, between a private pcscd and the machine's, and the port.
    bool prepare();
    bool takeLock();
    bool waitForReader(int timeoutMs);
    // Starts pcscd with a reader.conf.d of its own that holds the virtual reader
    // (withReader) or nothing.
    bool launch(bool withReader);

    std::unique_ptr<QProcess> m_process;
    std::unique_ptr<QTemporaryDir> m_config;
    QString m_reader;
    QString m_error;
    quint16 m_port = 0;
    bool m_private = false;
    int m_lockFd = -1; // shared service only: held from the first start() to the end
};

// Waits until the reader reports a card (present = true) or none (false), as
// the smart-card service sees it.
bool waitForCard(const QString &reader, bool present, int timeoutMs = 10000);

} // namespace tolvane::testing
