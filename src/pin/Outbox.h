#pragma once

#include "cloud/CloudApi.h"
#include "core/Backoff.h"
#include "core/Reporter.h"

#include <QDateTime>
#include <QSet>
#include <QString>
#include <exception>
#include <functional>
#include <optional>

class QLockFile;

namespace tolvane {

// Payment outcomes that could not be reported to the service, kept on disk until
// the service has them.
//
// One small file per report ("<UTC time>-<sequence>-<random>.pin"), written
// atomically and readable by the user only, in a folder only the user can enter.
// A file holds the transaction id and the outcome text exactly as they were to be
// sent, the number of failed sends and the time of the next attempt, so that the
// back-off survives a restart. The account values are not kept: they are read again
// when the report is delivered.
//
// Several processes may keep and deliver reports in one folder at once. A report
// is locked ("<name>.lock") while it is sent and removed only once its request
// completed; a process that finds it locked leaves it to the holder, and one that
// takes the lock after the holder finds it gone. A lock left by a process that died
// is taken over.
class Outbox {
public:
    // Wall-clock time in milliseconds since the epoch (UTC).
    using Clock = std::function<qint64()>;

    // Back-off after the n-th failed send: 1, 2, 4 ... seconds, at most 300.
    static constexpr qint64 kMaxBackoffMs = 300 * 1000;
    static constexpr Backoff kBackoff{1000, kMaxBackoffMs};
    static qint64 backoffMs(int failures);

    // At most this many reports are sent by one deliverDue call.
    static constexpr int kDefaultBatch = 20;

    // The user's outbox: "Tolvane/outbox" in the per-user data folder
    // (~/.local/share/Tolvane/outbox on Linux, %LOCALAPPDATA%\Tolvane\outbox on
    // Windows), whatever names the application object carries.
    static QString defaultFolder();

    // reporter: where a broken report is reported (once); clock: the wall clock,
    // replaceable for tests; batchLimit: the most reports one deliverDue call sends
    // (at least one).
    explicit Outbox(Reporter &reporter, QString folder = defaultFolder(), Clock clock = {},
                    int batchLimit = kDefaultBatch);

    const QString &folder() const { return m_folder; }

    // Keeps the report of a payment whose send has just failed; its next attempt is
    // due one back-off step from now. Returns the report's file. Throws
    // tolvane::Error when the report cannot be written.
    QString keep(qint32 id, const QString &amount);

    // Sends the reports that are due, oldest first, under the account as it is now,
    // and removes each one whose request completed. Stops at the first failed send
    // (the service is evidently unreachable; that report waits its next back-off
    // step) and after the batch limit. A failed send is written to standard error
    // the first time only, never shown in a box; a broken file is reported once and
    // moved to the "corrupt" subfolder. Returns how many reports were delivered.
    //
    // Cheap when nothing is due: one stat of the folder while the folder is
    // unchanged, no listing and no file read.
    int deliverDue(const CloudApi &cloud, const Account &account);

private:
    struct Report; // one report as its file holds it

    enum class Step { Delivered, Skipped, Busy, Waiting, Failed, Stop };
    struct StepResult {
        Step step;
        qint64 nextAt = 0;
    };

    // The steps of one report's delivery.
    StepResult deliverOne(const QString &name, const CloudApi &cloud, const Account &account,
                          qint64 now, bool force);
    std::optional<StepResult> lockReport(QLockFile &lock);
    bool loadReport(const QString &name, Report *report);
    StepResult postpone(const QString &name, Report &report, qint64 now,
                        const std::exception &failure);
    void removeDelivered(const QString &name, const Report &report);

    QString pathOf(const QString &name) const;
    void setAside(const QString &name, const QString &reason);
    void logOnce(const QString &key, const QString &text);
    void remember(qint64 nextAt, bool idle);

    Reporter &m_reporter;
    QString m_folder;
    Clock m_clock;
    int m_batch;

    // What the last pass left, valid while the folder's modification time is the
    // one seen then (and that time was not too recent to tell later changes apart).
    struct Cache {
        bool valid = false;
        QDateTime folderTime;
        bool idle = false; // nothing waits that this process could send
        qint64 nextAt = 0; // otherwise: when the head of the queue is due
    } m_cache;

    QSet<QString> m_passOver; // reports this process must not touch again (see .cpp)
    QSet<QString> m_logged;
};

} // namespace tolvane
