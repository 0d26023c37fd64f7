#include "pin/Outbox.h"

#include "pin/OutboxReport.h"

#include "core/Error.h"
#include "core/Labels.h"
#include "core/Logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>

namespace tolvane {

namespace {

using outbox::kMaxFileSize;
using outbox::kSuffix;
using outbox::newName;
using outbox::ownerOnly;

// A folder time closer than this to the moment it was read may be shared by a
// change that is still to come, so it cannot vouch for an unchanged folder.
constexpr qint64 kFolderTimeMarginMs = 2000;
// How soon a report locked by another process is looked at again.
constexpr qint64 kBusyRetryMs = 1000;

bool makePrivateFolder(const QString &path) {
    if (!QDir().mkpath(path) || !QFileInfo(path).isDir())
        return false;
    QFile::setPermissions(path, ownerOnly(true));
    return true;
}

// Due when its time has come, and also when that time lies further ahead than any
// back-off could have put it: the clock has been set back since.
bool isDue(qint64 nextAt, qint64 now) {
    return nextAt <= now || nextAt - now > Outbox::kMaxBackoffMs;
}

QString failureText(const std::exception &failure) {
    if (const auto *error = dynamic_cast<const Error *>(&failure))
        return error->description();
    return QString::fromLocal8Bit(failure.what());
}

void logLine(const QString &text) {
    qCWarning(lcPin).noquote() << "outbox:" << text;
}

} // namespace

qint64 Outbox::backoffMs(int failures) {
    return kBackoff.delayMs(failures);
}

QString Outbox::defaultFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Tolvane/outbox");
}

Outbox::Outbox(Reporter &reporter, QString folder, Clock clock, int batchLimit)
    : m_reporter(reporter), m_folder(std::move(folder)), m_clock(std::move(clock)),
      m_batch(std::max(batchLimit, 1)) {
    if (!m_clock)
        m_clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

QString Outbox::keep(qint32 id, const QString &amount) {
    if (!makePrivateFolder(m_folder))
        throw Error(QStringLiteral("De map %1 kan niet worden gemaakt").arg(m_folder));
    const qint64 now = m_clock();
    Report report;
    report.id = id;
    report.amount = amount;
    report.queued = QDateTime::fromMSecsSinceEpoch(now, Qt::UTC).toString(Qt::ISODateWithMs);
    report.failures = 1;
    report.nextAt = now + backoffMs(1);
    const QString path = pathOf(newName(now));
    QString error;
    if (!report.write(path, &error))
        throw Error(QStringLiteral("%1 kan niet worden geschreven: %2").arg(path, error));
    return path;
}

int Outbox::deliverDue(const CloudApi &cloud, const Account &account) {
    const qint64 now = m_clock();
    const QFileInfo folder(m_folder);
    if (!folder.isDir()) {
        m_cache = {};
        return 0;
    }
    if (m_cache.valid && folder.lastModified() == m_cache.folderTime &&
        (m_cache.idle || !isDue(m_cache.nextAt, now)))
        return 0;

    QStringList names =
        QDir(m_folder).entryList({QLatin1Char('*') + kSuffix}, QDir::Files, QDir::Unsorted);
    std::sort(names.begin(), names.end());

    int delivered = 0;
    bool busy = false;
    for (const QString &name : std::as_const(names)) {
        if (!name.endsWith(kSuffix) || m_passOver.contains(name))
            continue;
        if (delivered >= m_batch) {
            remember(now, false);
            return delivered;
        }
        // Once one report went through, the service is there: the rest follow
        // whatever their back-off says.
        const StepResult result = deliverOne(name, cloud, account, now, delivered > 0);
        switch (result.step) {
        case Step::Delivered:
            ++delivered;
            break;
        case Step::Skipped:
            break;
        case Step::Busy:
            busy = true;
            break;
        case Step::Waiting:
        case Step::Failed:
            remember(busy ? std::min(result.nextAt, now + kBusyRetryMs) : result.nextAt, false);
            return delivered;
        case Step::Stop:
            remember(now + kMaxBackoffMs, false);
            return delivered;
        }
    }
    remember(now + kBusyRetryMs, !busy);
    return delivered;
}

void Outbox::remember(qint64 nextAt, bool idle) {
    const QFileInfo folder(m_folder);
    const QDateTime folderTime = folder.lastModified();
    const qint64 age = folderTime.msecsTo(QDateTime::currentDateTimeUtc());
    m_cache.valid = folder.isDir() && folderTime.isValid() && std::abs(age) > kFolderTimeMarginMs;
    m_cache.folderTime = folderTime;
    m_cache.idle = idle;
    m_cache.nextAt = nextAt;
}

Outbox::StepResult Outbox::deliverOne(const QString &name, const CloudApi &cloud,
                                      const Account &account, qint64 now, bool force) {
    QLockFile lock(pathOf(name) + QStringLiteral(".lock"));
    if (const std::optional<StepResult> refused = lockReport(lock))
        return *refused;
    Report report;
    if (!loadReport(name, &report))
        return {Step::Skipped};
    if (!force && !isDue(report.nextAt, now))
        return {Step::Waiting, report.nextAt};

    qCDebug(lcPin).noquote() << "outbox: sending" << name << "- transaction" << report.id
                             << "outcome" << report.amount << "attempt" << report.failures + 1;
    try {
        cloud.pinOutcome(account, report.id, report.amount);
    } catch (const std::exception &failure) {
        return postpone(name, report, now, failure);
    }
    removeDelivered(name, report);
    return {Step::Delivered};
}

// Takes the report's lock for the send. Nothing once this process holds it;
// otherwise the step to end with: Busy when another process has it, Stop when no
// lock can be taken.
std::optional<Outbox::StepResult> Outbox::lockReport(QLockFile &lock) {
    // A send may take minutes; only a lock whose process is gone is stale.
    lock.setStaleLockTime(0);
    if (lock.tryLock(0))
        return std::nullopt;
    if (lock.error() == QLockFile::LockFailedError)
        return StepResult{Step::Busy};
    logOnce(QStringLiteral("lock"),
            QStringLiteral("%1 kan niet worden vergrendeld; bewaarde betalingsuitkomsten "
                           "worden niet verzonden")
                .arg(lock.fileName()));
    return StepResult{Step::Stop};
}

// Reads a locked report. False when it is gone (another process may have delivered
// it between the listing and the lock) or broken; a broken one is set aside.
bool Outbox::loadReport(const QString &name, Report *report) {
    QFile file(pathOf(name));
    if (!file.open(QIODevice::ReadOnly)) {
        if (file.exists())
            setAside(name, file.errorString());
        return false;
    }
    const QByteArray data = file.read(kMaxFileSize + 1);
    file.close();
    QString why;
    if (!Report::parse(data, report, &why)) {
        setAside(name, why);
        return false;
    }
    return true;
}

// After a failed send: counts the failure and moves the next attempt one back-off
// step on. The cashier saw the first failure; later ones only reach the log, once.
Outbox::StepResult Outbox::postpone(const QString &name, Report &report, qint64 now,
                                    const std::exception &failure) {
    if (report.failures <= 1)
        logLine(QStringLiteral("betalingsuitkomst %1 van transactie %2 nog niet verzonden "
                               "(%3); volgende pogingen zonder melding")
                    .arg(report.amount)
                    .arg(report.id)
                    .arg(failureText(failure)));
    report.failures = std::max(report.failures, 0) + 1;
    const qint64 wait = backoffMs(report.failures);
    report.nextAt = now + wait;
    qCDebug(lcPin).noquote() << "outbox: not sent:" << name << "- next attempt in" << wait << "ms";
    const QString path = pathOf(name);
    QString error;
    if (!report.write(path, &error))
        logOnce(QStringLiteral("state ") + name,
                QStringLiteral("de volgende poging voor %1 kan niet worden vastgelegd: %2")
                    .arg(path, error));
    return {Step::Failed, report.nextAt};
}

// After a send that went through: the report goes. One that cannot be removed is
// never sent again by this process, and the cashier is told to remove it.
void Outbox::removeDelivered(const QString &name, const Report &report) {
    const QString path = pathOf(name);
    if (QFile::remove(path)) {
        qCInfo(lcPin).noquote() << "outbox: delivered" << name;
        return;
    }
    // Sending it again would book the outcome twice: leave it alone from now on.
    m_passOver.insert(name);
    m_reporter.ReportError(
        labels::DoPin,
        QStringLiteral("De betalingsuitkomst %1 van transactie %2 is verzonden, maar %3 kan "
                       "niet worden verwijderd; verwijder het bestand, anders wordt de "
                       "uitkomst bij een volgende start opnieuw verzonden")
            .arg(report.amount)
            .arg(report.id)
            .arg(path));
}

QString Outbox::pathOf(const QString &name) const {
    return m_folder + QLatin1Char('/') + name;
}

void Outbox::setAside(const QString &name, const QString &reason) {
    const QString path = pathOf(name);
    const QString aside = m_folder + QStringLiteral("/corrupt");
    QString target = aside + QLatin1Char('/') + name;
    if (QFileInfo::exists(target))
        target += QLatin1Char('.') + QString::number(QRandomGenerator::global()->generate(), 16);
    const bool moved = makePrivateFolder(aside) && QFile::rename(path, target);
    if (!moved)
        m_passOver.insert(name);
    m_reporter.ReportError(
        labels::DoPin,
        moved ? QStringLiteral("Een bewaarde betalingsuitkomst is onleesbaar (%1) en is apart "
                               "gezet als %2; meld dit aan het kantoor")
                    .arg(reason, target)
              : QStringLiteral("Een bewaarde betalingsuitkomst is onleesbaar (%1) en wordt "
                               "overgeslagen: %2; meld dit aan het kantoor")
                    .arg(reason, path));
}

void Outbox::logOnce(const QString &key, const QString &text) {
    if (m_logged.contains(key))
        return;
    m_logged.insert(key);
    logLine(text);
}

} // namespace tolvane
