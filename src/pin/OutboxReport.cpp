/*
 * Writes and reads the outbox's report files as one-line compact JSON objects, and names and
 * protects those files. Report::write goes through QSaveFile, so the file on disk changes only at
 * commit, and it sets owner-only rights. Report::parse rejects content that is oversized, not a
 * JSON object or out of range, and gives a short Dutch reason that Outbox uses when it sets the
 * file aside. newName builds names that sort by UTC time, then by a per-process counter, then by a
 * random part.
 */
#include "pin/OutboxReport.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSaveFile>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace tolvane {

namespace {

constexpr int kMaxAmountLength = 64;

bool wholeNumber(const QJsonValue &value, double low, double high, double *number) {
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || d < low || d > high)
        return false;
    *number = d;
    return true;
}

} // namespace

namespace outbox {

QFileDevice::Permissions ownerOnly(bool folder) {
    QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (folder)
        permissions |= QFileDevice::ExeOwner;
    return permissions;
}

QString newName(qint64 now) {
    // Atomic, so that concurrent calls in one process get distinct values; the modulo keeps the
    // counter to six digits.
    static std::atomic<quint32> sequence{0};
    const QString time = QDateTime::fromMSecsSinceEpoch(now, Qt::UTC)
                             .toString(QStringLiteral("yyyyMMdd'T'HHmmsszzz'Z'"));
    // Padding to six decimal digits and eight hex digits keeps names of one length, so a plain
    // string sort orders them by time first.
    return QStringLiteral("%1-%2-%3%4")
        .arg(time)
        .arg(++sequence % 1000000, 6, 10, QLatin1Char('0'))
        .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'))
        .arg(kSuffix);
}

} // namespace outbox

using outbox::kMaxFileSize;
using outbox::ownerOnly;

bool Outbox::Report::write(const QString &path, QString *error) const {
    QJsonObject object;
    object.insert(QStringLiteral("id"), id);
    object.insert(QStringLiteral("amount"), amount);
    if (!queued.isEmpty())
        object.insert(QStringLiteral("queued"), queued);
    object.insert(QStringLiteral("failures"), failures);
    // Stored as a JSON double; parse accepts only ±9e15, which lies below 2^53, so every whole
    // millisecond in that range survives the round trip exactly.
    object.insert(QStringLiteral("next"), static_cast<double>(nextAt));

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    // Set on the temporary file before commit, so the renamed file arrives with owner-only rights.
    file.setPermissions(ownerOnly(false));
    file.write(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

bool Outbox::Report::parse(const QByteArray &data, Report *report, QString *why) {
    // The reader reads at most kMaxFileSize + 1 bytes, so anything longer means the file itself is
    // too large.
    if (data.size() > kMaxFileSize) {
        *why = QStringLiteral("te groot");
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        *why = data.trimmed().isEmpty() ? QStringLiteral("leeg")
                                        : QStringLiteral("geen geldige opslag");
        return false;
    }
    const QJsonObject object = document.object();
    double number = 0;
    // Bounded to the qint32 range so the cast below is exact.
    if (!wholeNumber(object.value(QLatin1String("id")), std::numeric_limits<qint32>::min(),
                     std::numeric_limits<qint32>::max(), &number)) {
        *why = QStringLiteral("geen geldig transactienummer");
        return false;
    }
    report->id = static_cast<qint32>(number);

    const QJsonValue amount = object.value(QLatin1String("amount"));
    // A non-string gives an empty text here, so the emptiness check below rejects it too.
    report->amount = amount.toString();
    const bool printable = std::all_of(report->amount.cbegin(), report->amount.cend(),
                                       [](QChar c) { return c.isPrint(); });
    if (!amount.isString() || report->amount.isEmpty() ||
        report->amount.size() > kMaxAmountLength || !printable) {
        *why = QStringLiteral("geen geldig bedrag");
        return false;
    }

    // Kept as it stands: it only tells a person when the payment was made.
    const QJsonValue queued = object.value(QLatin1String("queued"));
    // A non-string or overlong value is dropped silently rather than failing the report.
    if (queued.isString() && queued.toString().size() <= kMaxAmountLength)
        report->queued = queued.toString();

    // The attempt state: absent means due now.
    const QJsonValue failures = object.value(QLatin1String("failures"));
    const QJsonValue next = object.value(QLatin1String("next"));
    // When the field is absent, the Report's own value stays: 0 failures and nextAt 0, and
    // isDue(0, now) is true.
    if (!failures.isUndefined()) {
        // The 1e9 ceiling keeps the count within int for the cast.
        if (!wholeNumber(failures, 0, 1e9, &number)) {
            *why = QStringLiteral("geen geldig aantal pogingen");
            return false;
        }
        report->failures = static_cast<int>(number);
    }
    if (!next.isUndefined()) {
        if (!wholeNumber(next, -9e15, 9e15, &number)) {
            *why = QStringLiteral("geen geldig tijdstip");
            return false;
        }
        report->nextAt = static_cast<qint64>(number);
    }
    return true;
}

} // namespace tolvane
