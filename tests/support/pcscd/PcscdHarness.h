#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace tolvane::testing {

// The machine's smart-card service with the virtual reader. start() uses a
// pcscd that already runs, or starts one of its own (in the foreground, with a
// reader.conf.d that holds only the virtual reader) and waits until the virtual
// reader is listed. stop() and the destructor end only a pcscd started here; it
// also ends with the test process, should that die first. From the first start()
// on the object holds a machine-wide lock on the virtual reader, so that another
// test run or the demo waits instead of sharing the reader.
//
//     PcscdHarness pcscd;
//     QVERIFY2(pcscd.start(), qPrintable(pcscd.errorString()));
//     VirtualCardProcess card;             // connects to pcscd.cardPort()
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
    // The TCP port of the first virtual reader (0x8C7B, as the Debian package sets it).
    static constexpr quint16 cardPort() { return 35963; }

    // The reader driver of the virtual reader; empty when vsmartcard-vpcd is missing.
    static QString driverPath();

private:
    bool takeLock();
    bool waitForReader(int timeoutMs);
    // Starts pcscd with a reader.conf.d of its own that holds the virtual reader
    // (withReader) or nothing.
    bool launch(bool withReader);

    std::unique_ptr<QProcess> m_process;
    std::unique_ptr<QTemporaryDir> m_config;
    QString m_reader;
    QString m_error;
    int m_lockFd = -1; // held from the first start() to the end of this object
};

// Waits until the reader reports a card (present = true) or none (false), as
// the smart-card service sees it.
bool waitForCard(const QString &reader, bool present, int timeoutMs = 10000);

} // namespace tolvane::testing
