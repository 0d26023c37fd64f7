// Card insertion to posted registration record.
//
// The card library runs under a poll timer as the resident program runs it
// (interval 1000 ms; a tick reads the card when none has been read, and
// otherwise probes whether it is still there), against a real pcscd, the virtual
// card and the cloud simulator. Each insertion comes at a random moment of the
// timer's period. Measured per insertion: from the insert command to the end of
// the `set` request, and the span of the seven exchanges as the card saw them.
// The reference run reads each card as soon as pcscd reports it, without the
// timer, in the same process; the figures are given as ratios to it.
//
// Then the proof that a card is genuine: a card made on the spot (root, signer
// and chip key of its own), read as soon as pcscd reports it, with the check
// after the record on and off in turn. Measured: insertion to the end of the
// `set` request either way (the check must not delay it), how long the check
// takes, and when its verdict comes after the record.
//
//   bench-card [insertions] [--result]       (default 20)
// --result adds a "result card ..." line with the medians for scripts.
#include "card/CardAuthenticator.h"
#include "card/CardLink.h"
#include "card/CardReader.h"
#include "cardgen/CardMaker.h"
#include "cloud/CloudApi.h"
#include "cloudsim/CloudSim.h"
#include "common/Measure.h"
#include "core/CardFiles.h"
#include "pcscd/PcscdHarness.h"
#include "pcscd/VirtualCardProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <time.h>

using namespace tolvane;
using tolvane::bench::median;
using namespace tolvane::testing;

namespace {

class StderrReporter : public Reporter {
protected:
    void present(const QString &, MessageIcon) override {} // already on standard error
};

qint64 nowUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

[[noreturn]] void fail(const QString &why) {
    bench::fail("bench-card", why);
}

// The span of the last seven exchanges: the first command received to the last
// answer sent, in milliseconds.
double exchangeSpanMs(const QList<VirtualCardProcess::Exchange> &exchanges) {
    if (exchanges.size() < 7)
        fail(QStringLiteral("the card saw %1 commands").arg(exchanges.size()));
    const auto first = exchanges.end() - 7;
    return double(exchanges.last().answeredUs - first->receivedUs) / 1000.0;
}

void runUntil(const std::function<bool()> &done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            fail(QStringLiteral("time-out"));
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
}

struct Run {
    QList<double> totalMs;     // insertion to the end of the set request
    QList<double> readMs;      // the SC_ReadCard call that read the card
    QList<double> exchangesMs; // the seven exchanges, as the card saw them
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

void report(const char *name, const Run &run, const Run &reference) {
    const double total = median(run.totalMs);
    const double exchanges = median(run.exchangesMs);
    std::printf("%-26s %8.1f ms %6.2f %8.1f ms %8.2f ms %7.2f %%  (min %.1f, max %.1f)\n", name,
                total, total / median(reference.totalMs), median(run.readMs), exchanges,
                100.0 * exchanges / total,
                *std::min_element(run.totalMs.begin(), run.totalMs.end()),
                *std::max_element(run.totalMs.begin(), run.totalMs.end()));
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QStringList numbers = app.arguments().mid(1);
    const bool result = numbers.removeAll(QStringLiteral("--result")) > 0;
    const int insertions = numbers.isEmpty() ? 20 : std::max(1, numbers[0].toInt());
    constexpr int kPollIntervalMs = 1000;

    PcscdHarness pcscd;
    if (!pcscd.start())
        fail(pcscd.errorString());
    CloudSim sim;
    if (!sim.start())
        fail(sim.errorString());
    VirtualCardOptions options;
    options.inserted = false;
    VirtualCardProcess card;
    if (!card.start(options))
        fail(card.errorString());

    CloudConfig config;
    config.baseUrl = sim.baseUrl();
    config.caFile = sim.caFile();
    CloudApi cloud(config);
    Settings settings;
    settings.connection = ConnectionMode::Cloud;
    settings.accountKey = QStringLiteral("bench");
    settings.password = QStringLiteral("bench");
    settings.workstationAddress = QStringLiteral("127.0.0.1");
    QTemporaryDir folder;
    StderrReporter reporter;

    QTimer tmrCheckCard;
    tmrCheckCard.setInterval(kPollIntervalMs);
    CardLink link;
    qint64 recordUs = 0; // the end of the latest set request
    if (!link.SC_StartListening(false))
        fail(QStringLiteral("no reader"));
    CardReader reader(
        link, reporter, [&] { return settings; }, folder.path(),
        [&](const Settings &s, const QString &record) {
            cloud.cardRecord(Account::from(s), record);
            recordUs = nowUs();
        },
        QLocale::c());

    // The card half of the poll tick.
    bool CardRead = false;
    qint64 readStartUs = 0;
    qint64 postedUs = 0;
    QObject::connect(&tmrCheckCard, &QTimer::timeout, [&] {
        tmrCheckCard.stop();
        if (!CardRead) {
            readStartUs = nowUs();
            CardRead = reader.SC_ReadCard();
            if (CardRead)
                postedUs = nowUs();
        } else if (!link.SC_CardPresent()) {
            deleteCardFiles(folder.path());
            cloud.cardGone(Account::from(settings));
            CardRead = false;
        }
        tmrCheckCard.start();
    });

    std::printf("card insertion to posted record, %d insertions, poll interval %d ms\n", insertions,
                kPollIntervalMs);

    // Reference: read as soon as pcscd reports the card, no timer.
    Run reference;
    for (int i = 0; i < insertions; ++i) {
        const qint64 inserted = nowUs();
        if (!card.insert(pcscd.readerName()))
            fail(card.errorString());
        const qint64 readStart = nowUs();
        if (!reader.SC_ReadCard())
            fail(QStringLiteral("reference read failed"));
        const qint64 posted = nowUs();
        reference.totalMs << double(posted - inserted) / 1000.0;
        reference.readMs << double(posted - readStart) / 1000.0;
        reference.exchangesMs << exchangeSpanMs(card.takeExchanges());
        if (!card.remove(pcscd.readerName()))
            fail(card.errorString());
    }

    // Resident: the poll timer finds the card.
    Run resident;
    QList<QByteArray> data; // the card files of the latest read
    QRandomGenerator random(20240601);
    tmrCheckCard.start();
    for (int i = 0; i < insertions; ++i) {
        const int phaseMs = static_cast<int>(random.bounded(kPollIntervalMs));
        QElapsedTimer wait;
        wait.start();
        runUntil([&] { return wait.elapsed() >= phaseMs; }, kPollIntervalMs * 2);
        const int before = static_cast<int>(sim.requests().size());
        postedUs = 0;
        const qint64 inserted = nowUs();
        if (!card.command(QStringLiteral("insert")))
            fail(card.errorString());
        runUntil([&] { return postedUs != 0; }, kPollIntervalMs * 10);
        resident.totalMs << double(postedUs - inserted) / 1000.0;
        resident.readMs << double(postedUs - readStartUs) / 1000.0;
        resident.exchangesMs << exchangeSpanMs(card.takeExchanges());
        data.clear();
        for (const QString &name : cardFileNames()) {
            QFile file(cardFilePath(folder.path(), name));
            if (!file.open(QIODevice::ReadOnly))
                fail(QStringLiteral("no card file %1").arg(name));
            data << file.readAll().chopped(2);
        }
        if (sim.requests().size() < before + 1)
            fail(QStringLiteral("no set request"));
        if (!card.command(QStringLiteral("remove")))
            fail(card.errorString());
        runUntil([&] { return !CardRead; }, kPollIntervalMs * 10);
    }
    tmrCheckCard.stop();

    // The output stage alone (three files, the record and its HTTPS post), from
    // the card files of the last read, to split the read call.
    QList<double> outputMs;
    for (int i = 0; i < insertions; ++i) {
        const qint64 start = nowUs();
        reader.outputStage(data[0], data[1], data[2], true);
        outputMs << double(nowUs() - start) / 1000.0;
    }

    std::printf("%-26s %11s %6s %11s %11s %9s\n", "", "median", "ratio", "read call", "7 exchanges",
                "share");
    report("reference (read at once)", reference, reference);
    report("resident (poll timer)", resident, reference);
    std::printf(
        "median: insertion to the end of the set request; ratio: to the reference's "
        "median;\nread call: the SC_ReadCard that read the card (connect, exchanges, files, "
        "record, HTTPS post);\nshare: the seven exchanges' part of the median\n");
    std::printf("output stage alone (three card files, the record and its HTTPS post): "
                "median %.1f ms over %d runs\n",
                median(outputMs), static_cast<int>(outputMs.size()));
    if (result)
        std::printf("result card resident_ms=%.1f reference_ms=%.1f ratio=%.2f\n",
                    median(resident.totalMs), median(reference.totalMs),
                    median(resident.totalMs) / median(reference.totalMs));

    // The proof of a genuine card, on and off in turn, read as soon as pcscd
    // reports the card.
    cardmaker::Made made;
    const QString madeError = cardmaker::makeCard(VirtualCardProcess::sampleCard(),
                                                  folder.filePath("genuine"), {}, &made);
    if (!madeError.isEmpty())
        fail(madeError);
    card.stop();
    options.cardFile = made.cardFile;
    if (!card.start(options))
        fail(card.errorString());
    CardAuthenticator authenticator(link, reporter, [&](QStringList *problems) {
        return loadCardTrust({made.rootFolder}, made.revocationList, problems);
    });
    TimedCheck timed(authenticator);
    QList<double> recordOffMs, recordOnMs, checkMs, verdictAfterRecordMs, extraExchanges;
    for (int i = 0; i < 2 * insertions; ++i) {
        const bool on = i % 2 == 1;
        reader.setCardCheck(on ? &timed : nullptr);
        recordUs = 0;
        const qint64 inserted = nowUs();
        if (!card.insert(pcscd.readerName()))
            fail(card.errorString());
        if (!reader.SC_ReadCard() || recordUs == 0)
            fail(QStringLiteral("read failed"));
        (on ? recordOnMs : recordOffMs) << double(recordUs - inserted) / 1000.0;
        const int exchanges = static_cast<int>(card.takeExchanges().size());
        if (on) {
            if (authenticator.lastVerdict().outcome != CardVerdict::Outcome::Genuine)
                fail(QStringLiteral("the made card is not genuine: %1")
                         .arg(authenticator.lastVerdict().details.join("; ")));
            checkMs << double(timed.endUs - timed.startUs) / 1000.0;
            verdictAfterRecordMs << double(timed.endUs - recordUs) / 1000.0;
            extraExchanges << exchanges - 7;
        }
        if (!card.remove(pcscd.readerName()))
            fail(card.errorString());
    }
    std::printf("\ngenuine card (RSA chip), read as soon as pcscd reports it, %d insertions each:\n"
                "insertion to the end of the set request: check off %.1f ms, on %.1f ms "
                "(ratio %.2f)\n"
                "the check after the record: %.1f ms (%.0f extra exchanges; min %.1f, max %.1f); "
                "verdict %.1f ms after the record\n",
                insertions, median(recordOffMs), median(recordOnMs),
                median(recordOnMs) / median(recordOffMs), median(checkMs), median(extraExchanges),
                *std::min_element(checkMs.begin(), checkMs.end()),
                *std::max_element(checkMs.begin(), checkMs.end()), median(verdictAfterRecordMs));
    if (result)
        std::printf("result card-check record_on_ms=%.1f record_off_ms=%.1f ratio=%.2f "
                    "check_ms=%.1f verdict_after_record_ms=%.1f exchanges=%.0f\n",
                    median(recordOnMs), median(recordOffMs),
                    median(recordOnMs) / median(recordOffMs), median(checkMs),
                    median(verdictAfterRecordMs), median(extraExchanges));
    return 0;
}
