#pragma once

#include "pcscd/PcscdHarness.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

namespace tolvane::testing {

// How the virtual card starts.
struct VirtualCardOptions {
    QString cardFile; // empty: the sample registration card
    bool inserted = true;
    bool t0Only = false;
    int delayMs = 0;
    quint16 port = 0;     // 0: the first virtual reader of the harness's pcscd
    QStringList commands; // control lines run before the card goes in
};

// The virtual registration card (tools/vcard) as a child process of the test,
// driven through its control lines (see tolvane-vcard --help). It goes into the
// virtual reader of the pcscd that the harness it is given starts:
//
//     VirtualCardProcess card(pcscd);
//     VirtualCardOptions options;
//     options.inserted = false;
//     QVERIFY(card.start(options));
//     QVERIFY(card.command("fail 00A4020402D00100 6A82 4"));
//     QVERIFY(card.insert(pcscd.readerName()));   // returns once pcscd sees it
//     ... read ...
//     const auto exchanges = card.takeExchanges();
class VirtualCardProcess {
public:
    using Options = VirtualCardOptions;

    // One command APDU as the card saw it. left: the card left instead of answering.
    struct Exchange {
        QByteArray command;
        QByteArray response;
        bool left = false;
        qint64 receivedUs = 0; // CLOCK_MONOTONIC, microseconds
        qint64 answeredUs = 0;
    };

    explicit VirtualCardProcess(const PcscdHarness &pcscd);
    ~VirtualCardProcess();
    VirtualCardProcess(const VirtualCardProcess &) = delete;
    VirtualCardProcess &operator=(const VirtualCardProcess &) = delete;

    bool start(const Options &options = Options(), int timeoutMs = 10000);
    void stop();
    bool isRunning() const;
    QString errorString() const { return m_error; }

    // Runs one control line; false (with errorString()) when the card refuses it.
    bool command(const QString &line, int timeoutMs = 5000);
    // insert / remove, and with a reader name also wait until pcscd has seen it.
    // insert fails when the virtual reader does not take the card (another one is in).
    bool insert(const QString &reader = QString(), int timeoutMs = 10000);
    bool remove(const QString &reader = QString(), int timeoutMs = 10000);
    // Waits until the card prints a line that starts with prefix.
    bool waitForLine(const QString &prefix, int timeoutMs = 10000);

    // The command APDUs answered since the last call.
    QList<Exchange> takeExchanges();

    static QString program();
    static QString sampleCard();

private:
    void pump(int waitMs);
    bool nextLine(QString *line, int timeoutMs);

    const PcscdHarness &m_pcscd;
    std::unique_ptr<QProcess> m_process;
    QStringList m_lines; // not yet looked at
    QList<Exchange> m_exchanges;
    QByteArray m_partial;
    QString m_error;
    bool m_inserted = false; // as the card last said
};

} // namespace tolvane::testing
