// Card insertion to posted registration record, in the whole program.
//
// build/tolvane runs resident in cloud mode, as a desktop starts it, against a
// real pcscd with the virtual reader, the virtual registration card and the cloud
// simulator. Each insertion comes at a random moment: after the program has
// finished with the card before (its `clear` request arrived), a random pause of
// 0 to 1000 ms. Measured per insertion: from the insert command to the moment the
// simulator had the whole `set` request (both on the system's monotonic clock).
//
// The reference is a bare PC/SC client in this process (winscard only, no code of
// the program) that waits for pcscd to report the card (SCardGetStatusChange) and
// reads it with the same seven exchanges: from the insert command to its last
// answer. It runs while the program is stopped, so the two never share the card.
// The card reaches pcscd at its next look at the virtual reader (every 400 ms),
// so each insertion also notes when pcscd reported the card (the benchmark only
// watches, as the program does), and the time after that is given as well.
//
// Restart: with a card in the reader that has been read, pcscd is stopped, left
// stopped for a second and started again; measured from the end of the restart
// (the restarted pcscd lists the virtual reader) to the next `set` request. The
// reference is the bare client after the same restart: from the same moment until
// it has read the card. Only when this benchmark started pcscd itself.
//
// Then the proof that a card is genuine, through the card library in this process
// (the program has stopped): a card made on the spot (root, signer and chip key of
// its own), read as soon as pcscd reports it, with the check after the record on
// and off in turn. Measured: insertion to the end of the `set` request either way
// (the check must not delay it), how long the check takes, and when its verdict
// comes after the record.
//
// Runs in a world of its own (the program needs a display and a keyring):
//   tests/support/run-test --display --keyring -- bench-card [insertions] [restarts]
//       [--result] [--verbose]
// (default 40 insertions and 5 restarts). --result adds a "result card ..." line
// and a "result card-check ..." line with the medians for scripts; --verbose writes every insertion
// of the program to standard error, with its moment after the program's clear request before it.
#include "ProgramUnderTest.h"
#include "card/CardAuthenticator.h"
#include "card/CardLink.h"
#include "card/CardReader.h"
#include "cardgen/CardMaker.h"
#include "cloud/CloudApi.h"
#include "common/Measure.h"
#include "common/Workstation.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QThread>

#include <algorithm>
#include <array>
#include <cstdio>
#include <time.h>
#include <winscard.h>

using namespace tolvane;
using tolvane::bench::median;
using namespace tolvane::testing;

namespace {

[[noreturn]] void fail(const QString &why) {
    bench::fail("bench-card", why);
}

qint64 nowUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

double msBetween(qint64 fromUs, qint64 toUs) {
    return double(toUs - fromUs) / 1000.0;
}

// The card's commands, as the program sends them.
const char *const kCommands[] = {"00A404000BA0000004564556522D303100",
                                 "00A4020402D00100",
                                 "00B0000000",
                                 "00A4020402D01100",
                                 "00B0000000",
                                 "00A4020402D02100",
                                 "00B0000000"};

// A PC/SC client with nothing but the platform's calls: it waits for pcscd to
// report the card and reads it at once.
class BareClient {
public:
    ~BareClient() { release(); }

    void release() {
        if (m_context)
            SCardReleaseContext(m_context);
        m_context = 0;
    }

    // Waits until the reader reports a card, opening a context first when there is
    // none (after a restart of pcscd the old one is dead).
    bool waitForCard(const QByteArray &reader, int timeoutMs) {
        const QDeadlineTimer deadline(timeoutMs);
        SCARD_READERSTATE state{};
        state.szReader = reader.constData();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        while (!deadline.hasExpired()) {
            if (!m_context && SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr,
                                                    &m_context) != SCARD_S_SUCCESS) {
                m_context = 0;
                QThread::msleep(5);
                continue;
            }
            const LONG rc = SCardGetStatusChange(
                m_context, static_cast<DWORD>(qMax<qint64>(deadline.remainingTime(), 0)), &state,
                1);
            if (rc == SCARD_S_SUCCESS) {
                if (state.dwEventState & SCARD_STATE_PRESENT)
                    return true;
                state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
            } else if (rc != SCARD_E_TIMEOUT) {
                release(); // the service went away: a new context
                state.dwCurrentState = SCARD_STATE_UNAWARE;
                QThread::msleep(5);
            }
        }
        return false;
    }

    // Connect shared with T=1, the seven exchanges, disconnect; true when every
    // answer ended in 90 00.
    bool read(const QByteArray &reader) {
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        if (SCardConnect(m_context, reader.constData(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1,
                         &card, &protocol) != SCARD_S_SUCCESS)
            return false;
        bool ok = true;
        for (const char *text : kCommands) {
            const QByteArray command = QByteArray::fromHex(text);
            std::array<BYTE, 258> answer{};
            DWORD length = answer.size();
            const LONG rc = SCardTransmit(
                card, SCARD_PCI_T1, reinterpret_cast<const BYTE *>(command.constData()),
                static_cast<DWORD>(command.size()), nullptr, answer.data(), &length);
            if (rc != SCARD_S_SUCCESS || length < 2 || answer[length - 2] != 0x90 ||
                answer[length - 1] != 0x00) {
                ok = false;
                break;
            }
        }
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        return ok;
    }

private:
    SCARDCONTEXT m_context = 0;
};

class SilentReporter : public Reporter {
protected:
    void present(const QString &, MessageIcon) override {} // already in the log
};

// Times the check of every card read, around the program's own.
class TimedCheck : public CardCheck {
public:
    explicit TimedCheck(CardCheck &check) : m_check(check) {}
    bool holdsOutput() const override { return m_check.holdsOutput(); }
    bool check(const CardData &cardData) override {
        startUs = nowUs();
        const bool passed = m_check.check(cardData);
        endUs = nowUs();
        return passed;
    }
    qint64 startUs = 0;
    qint64 endUs = 0;

private:
    CardCheck &m_check;
};

struct CheckFigures {
    double recordOffMs = 0, recordOnMs = 0, checkMs = 0, checkMinMs = 0, checkMaxMs = 0,
           verdictAfterRecordMs = 0, extraExchanges = 0;
};

// Keeps the event loop going (the program fixture reads the program's output and
// closes its message boxes through it).
void pause(int ms) {
    const QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(static_cast<unsigned long>(qMin<qint64>(deadline.remainingTime(), 10)));
    }
}

struct Insertion {
    double totalMs = 0;    // insertion to the end of the read (reference) or of the set request
    double reportedMs = 0; // insertion to pcscd reporting the card
    double reactionMs = 0; // insertion to the first command at the card
    double readMs = 0;     // insertion to the last answer of the card
    double afterReportMs() const { return totalMs - reportedMs; }
};

// The seven exchanges of the read that just ended, as the card saw them.
void noteExchanges(VirtualCardProcess &card, qint64 insertedUs, Insertion *insertion) {
    const auto exchanges = card.takeExchanges();
    if (exchanges.size() < 7)
        fail(QStringLiteral("the card saw %1 commands").arg(exchanges.size()));
    insertion->reactionMs = msBetween(insertedUs, (exchanges.end() - 7)->receivedUs);
    insertion->readMs = msBetween(insertedUs, exchanges.last().answeredUs);
}

QList<double> column(const QList<Insertion> &runs, double Insertion::*field) {
    QList<double> values;
    for (const Insertion &run : runs)
        values << run.*field;
    return values;
}

QList<double> afterReport(const QList<Insertion> &runs) {
    QList<double> values;
    for (const Insertion &run : runs)
        values << run.afterReportMs();
    return values;
}

void report(const char *name, const QList<Insertion> &runs) {
    const QList<double> totals = column(runs, &Insertion::totalMs);
    std::printf("%-24s %7.1f ms %7.1f ms %7.1f ms %7.1f ms %7.1f ms  (min %.1f, max %.1f)\n", name,
                median(totals), median(column(runs, &Insertion::reportedMs)),
                median(column(runs, &Insertion::reactionMs)),
                median(column(runs, &Insertion::readMs)), median(afterReport(runs)),
                *std::min_element(totals.begin(), totals.end()),
                *std::max_element(totals.begin(), totals.end()));
}

class Bench {
public:
    Bench(int insertions, int restarts, bool verbose)
        : m_insertions(insertions), m_restarts(restarts), m_verbose(verbose) {}

    void setUp() { m_reader = m_pcscd.readerName().toLatin1(); }

    bool canRestart() const { return m_restarts > 0 && m_pcscd.startedHere(); }

    QList<Insertion> referenceInsertions() {
        QList<Insertion> runs;
        for (int i = 0; i < m_insertions; ++i) {
            pause(randomPauseMs());
            Insertion run;
            const qint64 inserted = nowUs();
            if (!m_card.command(QStringLiteral("insert")))
                fail(m_card.errorString());
            if (!m_client.waitForCard(m_reader, 10000))
                fail(QStringLiteral("pcscd did not report the card"));
            run.reportedMs = msBetween(inserted, nowUs());
            if (!m_client.read(m_reader))
                fail(QStringLiteral("the bare client could not read the card"));
            run.totalMs = msBetween(inserted, nowUs());
            noteExchanges(m_card, inserted, &run);
            runs << run;
            if (!m_card.remove(m_pcscd.readerName()))
                fail(m_card.errorString());
        }
        return runs;
    }

    QList<double> referenceRestarts() {
        QList<double> runs;
        if (!m_card.insert(m_pcscd.readerName()))
            fail(m_card.errorString());
        for (int i = 0; i < m_restarts; ++i) {
            const qint64 back = restartPcscd();
            if (!m_client.waitForCard(m_reader, 20000) || !m_client.read(m_reader))
                fail(QStringLiteral("the bare client did not read the card after the restart"));
            runs << msBetween(back, nowUs());
        }
        m_client.release();
        if (!m_card.remove(m_pcscd.readerName()))
            fail(m_card.errorString());
        m_card.takeExchanges();
        return runs;
    }

    void startProgram() {
        m_station.configure(m_program);
        if (!m_program.start() ||
            !m_program.waitFor([&] { return !m_program.trayWindowId().isEmpty(); }, 20000))
            fail(QStringLiteral("the program did not start"));
        pause(2000); // start-up done: the reader chosen, the first ticks behind it
    }

    QList<Insertion> programInsertions() {
        QList<Insertion> runs;
        for (int i = 0; i < m_insertions; ++i) {
            pause(randomPauseMs());
            const int sets = requestCount("action=set&");
            Insertion run;
            const qint64 inserted = nowUs();
            if (!m_card.command(QStringLiteral("insert")))
                fail(m_card.errorString());
            // Only watching, as the program does: the moment pcscd reports the card.
            if (!m_client.waitForCard(m_reader, 10000))
                fail(QStringLiteral("pcscd did not report the card"));
            run.reportedMs = msBetween(inserted, nowUs());
            const qint64 posted = waitForRequest("action=set&", sets, 10000);
            run.totalMs = msBetween(inserted, posted);
            noteExchanges(m_card, inserted, &run);
            runs << run;
            if (m_verbose)
                std::fprintf(stderr,
                             "insertion %d: %.1f ms after the program's clear request; pcscd "
                             "reported %.1f ms, first command %.1f ms, set request %.1f ms\n",
                             i + 1, m_lastClearUs ? msBetween(m_lastClearUs, inserted) : -1.0,
                             run.reportedMs, run.reactionMs, run.totalMs);
            const int clears = requestCount("action=clear&");
            if (!m_card.command(QStringLiteral("remove")))
                fail(m_card.errorString());
            m_lastClearUs = waitForRequest("action=clear&", clears, 10000);
        }
        return runs;
    }

    QList<double> programRestarts() {
        QList<double> runs;
        int sets = requestCount("action=set&");
        if (!m_card.command(QStringLiteral("insert")))
            fail(m_card.errorString());
        waitForRequest("action=set&", sets, 10000);
        for (int i = 0; i < m_restarts; ++i) {
            sets = requestCount("action=set&");
            const qint64 back = restartPcscd();
            runs << msBetween(back, waitForRequest("action=set&", sets, 20000));
        }
        if (!m_card.command(QStringLiteral("remove")))
            fail(m_card.errorString());
        return runs;
    }

    // The genuineness check through the card library, on and off in turn.
    CheckFigures genuineCheck() {
        cardmaker::Made made;
        const QString madeError =
            cardmaker::makeCard(VirtualCardProcess::sampleCard(),
                                m_station.filePath(QStringLiteral("genuine")), {}, &made);
        if (!madeError.isEmpty())
            fail(madeError);
        m_card.stop();
        VirtualCardOptions options;
        options.inserted = false;
        options.cardFile = made.cardFile;
        if (!m_card.start(options))
            fail(m_card.errorString());

        CloudConfig config;
        config.baseUrl = m_sim.baseUrl();
        config.caFile = m_sim.caFile();
        CloudApi cloud(config);
        Settings settings;
        settings.connection = ConnectionMode::Cloud;
        settings.accountKey = QStringLiteral("bench");
        settings.password = QStringLiteral("bench");
        settings.workstationAddress = QStringLiteral("127.0.0.1");
        SilentReporter reporter;
        CardLink link;
        if (!link.SC_StartListening(false))
            fail(QStringLiteral("no reader"));
        qint64 recordUs = 0; // the end of the latest set request
        CardReader reader(
            link, reporter, [&] { return settings; }, m_station.filePath(QStringLiteral("card")),
            [&](const Settings &s, const QString &record) {
                cloud.cardRecord(Account::from(s), record);
                recordUs = nowUs();
            },
            QLocale::c());
        QDir().mkpath(m_station.filePath(QStringLiteral("card")));
        CardAuthenticator authenticator(link, reporter, [&](QStringList *problems) {
            return loadCardTrust({made.rootFolder}, made.revocationList, problems);
        });
        TimedCheck timed(authenticator);
        QList<double> recordOffMs, recordOnMs, checkMs, verdictAfterRecordMs, extraExchanges;
        for (int i = 0; i < 2 * m_insertions; ++i) {
            const bool on = i % 2 == 1;
            reader.setCardCheck(on ? &timed : nullptr);
            recordUs = 0;
            const qint64 inserted = nowUs();
            if (!m_card.insert(m_pcscd.readerName()))
                fail(m_card.errorString());
            if (!reader.SC_ReadCard() || recordUs == 0)
                fail(QStringLiteral("read failed"));
            (on ? recordOnMs : recordOffMs) << msBetween(inserted, recordUs);
            const int exchanges = static_cast<int>(m_card.takeExchanges().size());
            if (on) {
                if (authenticator.lastVerdict().outcome != CardVerdict::Outcome::Genuine)
                    fail(QStringLiteral("the made card is not genuine: %1")
                             .arg(authenticator.lastVerdict().details.join(QStringLiteral("; "))));
                checkMs << msBetween(timed.startUs, timed.endUs);
                verdictAfterRecordMs << msBetween(recordUs, timed.endUs);
                extraExchanges << exchanges - 7;
            }
            if (!m_card.remove(m_pcscd.readerName()))
                fail(m_card.errorString());
        }
        return {median(recordOffMs),
                median(recordOnMs),
                median(checkMs),
                *std::min_element(checkMs.begin(), checkMs.end()),
                *std::max_element(checkMs.begin(), checkMs.end()),
                median(verdictAfterRecordMs),
                median(extraExchanges)};
    }

    void stopProgram() {
        m_program.stop();
        const QStringList shown = m_program.messages();
        if (!shown.isEmpty())
            fail(QStringLiteral("the program showed: ") + shown.join(QStringLiteral(" | ")));
    }

private:
    int randomPauseMs() { return static_cast<int>(m_random.bounded(1000)); }

    int requestCount(const QByteArray &queryStart) const {
        return static_cast<int>(m_sim.requestsTo("/card.php", queryStart).size());
    }

    // The arrival of the request after the first `before` of its kind.
    qint64 waitForRequest(const QByteArray &queryStart, int before, int timeoutMs) {
        QList<CloudSim::Request> requests;
        if (!m_program.waitFor(
                [&] {
                    requests = m_sim.requestsTo("/card.php", queryStart);
                    return requests.size() > before;
                },
                timeoutMs))
            fail(QStringLiteral("no %1 request").arg(QLatin1String(queryStart)));
        return requests[before].receivedUs;
    }

    // Stops pcscd, leaves it stopped for a second and starts it again; returns the
    // moment the restarted pcscd listed the virtual reader.
    qint64 restartPcscd() {
        m_pcscd.stop();
        pause(1000);
        if (!m_pcscd.start())
            fail(m_pcscd.errorString());
        return nowUs();
    }

    int m_insertions;
    int m_restarts;
    bool m_verbose;
    qint64 m_lastClearUs = 0;
    bench::Workstation m_station{"bench-card"};
    PcscdHarness &m_pcscd = m_station.pcscd;
    CloudSim &m_sim = m_station.sim;
    VirtualCardProcess &m_card = m_station.card;
    QByteArray m_reader;
    BareClient m_client;
    ProgramUnderTest m_program;
    QRandomGenerator m_random{20240601};
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // The card library in this process logs every card and request; the figures
    // are what this benchmark prints.
    QLoggingCategory::setFilterRules(QStringLiteral("tolvane.*.info=false"));
    QStringList numbers = app.arguments().mid(1);
    const bool result = numbers.removeAll(QStringLiteral("--result")) > 0;
    const bool verbose = numbers.removeAll(QStringLiteral("--verbose")) > 0;
    const int insertions = numbers.isEmpty() ? 40 : std::max(1, numbers[0].toInt());
    const int restarts = numbers.size() < 2 ? 5 : std::max(0, numbers[1].toInt());
    if (qEnvironmentVariableIsEmpty("TOLVANE_BINARY_DIR"))
        fail(QStringLiteral("TOLVANE_BINARY_DIR must name the build folder"));

    Bench bench(insertions, restarts, verbose);
    bench.setUp();
    std::printf("card insertion to posted record, whole program, %d insertions at random "
                "moments\n",
                insertions);

    const QList<Insertion> reference = bench.referenceInsertions();
    const QList<double> referenceRestarts =
        bench.canRestart() ? bench.referenceRestarts() : QList<double>();
    bench.startProgram();
    const QList<Insertion> program = bench.programInsertions();
    const QList<double> programRestarts =
        bench.canRestart() ? bench.programRestarts() : QList<double>();
    bench.stopProgram();
    const CheckFigures check = bench.genuineCheck();

    std::printf("%-24s %10s %10s %10s %10s %10s\n", "", "median", "reported", "1st command",
                "last answer", "after rep.");
    report("reference (bare client)", reference);
    report("program (build/tolvane)", program);
    const double programMs = median(column(program, &Insertion::totalMs));
    const double referenceMs = median(column(reference, &Insertion::totalMs));
    const double afterReportMs = median(afterReport(program));
    const double referenceAfterReportMs = median(afterReport(reference));
    std::printf(
        "median: insertion to the end of the read (reference) or to the end of the set request "
        "(program);\nreported, 1st command, last answer: insertion to pcscd reporting the card, "
        "to the first command\nand to the last answer at the card; after rep.: the median of each "
        "insertion's time after pcscd\nreported it\nprogram - reference: %+.1f ms, ratio %.2f; "
        "after pcscd reported the card: %+.1f ms\n",
        programMs - referenceMs, programMs / referenceMs, afterReportMs - referenceAfterReportMs);
    if (bench.canRestart())
        std::printf("pcscd restart to the card read again (median of %d): program %.1f ms "
                    "(min %.1f, max %.1f), bare client %.1f ms\n",
                    static_cast<int>(programRestarts.size()), median(programRestarts),
                    *std::min_element(programRestarts.begin(), programRestarts.end()),
                    *std::max_element(programRestarts.begin(), programRestarts.end()),
                    median(referenceRestarts));
    else
        std::printf("pcscd restart: not measured (pcscd belongs to the machine here)\n");

    std::printf("\ngenuine card (RSA chip) through the card library, read as soon as pcscd "
                "reports it, %d insertions each:\n"
                "insertion to the end of the set request: check off %.1f ms, on %.1f ms "
                "(ratio %.2f)\n"
                "the check after the record: %.1f ms (%.0f extra exchanges; min %.1f, max %.1f); "
                "verdict %.1f ms after the record\n",
                insertions, check.recordOffMs, check.recordOnMs,
                check.recordOnMs / check.recordOffMs, check.checkMs, check.extraExchanges,
                check.checkMinMs, check.checkMaxMs, check.verdictAfterRecordMs);

    if (result) {
        std::printf("result card-check record_on_ms=%.1f record_off_ms=%.1f ratio=%.2f "
                    "check_ms=%.1f verdict_after_record_ms=%.1f exchanges=%.0f\n",
                    check.recordOnMs, check.recordOffMs, check.recordOnMs / check.recordOffMs,
                    check.checkMs, check.verdictAfterRecordMs, check.extraExchanges);
        const auto restartText = [&](const QList<double> &runs) {
            return bench.canRestart() ? QString::number(median(runs), 'f', 1)
                                      : QStringLiteral("n/a");
        };
        std::printf("result card insertions=%d program_ms=%.1f reference_ms=%.1f ratio=%.2f "
                    "after_report_ms=%.1f reference_after_report_ms=%.1f restart_ms=%s "
                    "restart_reference_ms=%s\n",
                    insertions, programMs, referenceMs, programMs / referenceMs, afterReportMs,
                    referenceAfterReportMs, qPrintable(restartText(programRestarts)),
                    qPrintable(restartText(referenceRestarts)));
    }
    return 0;
}
