#include "core/Reporter.h"

#include <cstdio>
#include <exception>

namespace tolvane {

QString errorMessage(const QString &description, const QString &label, int location) {
    return description + label + QStringLiteral(" - ") + QString::number(location);
}

QString messageLogLine(const QString &text, MessageIcon icon) {
    const char *kind = icon == MessageIcon::Information ? "information"
                       : icon == MessageIcon::Warning   ? "warning"
                                                        : "critical";
    QString line = text;
    line.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    line.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
    line.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    return QStringLiteral("tolvane: %1: %2").arg(QLatin1String(kind), line);
}

void Reporter::showMessage(const QString &text, MessageIcon icon) {
    const QByteArray line = messageLogLine(text, icon).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
    present(text, icon);
}

void Reporter::ReportError(const QString &label, const QString &description, int location) {
    showMessage(errorMessage(description, label, location), MessageIcon::Warning);
}

bool guarded(Reporter &reporter, const QString &label, const std::function<void()> &step) {
    try {
        step();
        return true;
    } catch (const Error &error) {
        reporter.ReportError(label, error);
    } catch (const std::exception &error) {
        reporter.ReportError(label, QString::fromLocal8Bit(error.what()));
    }
    return false;
}

} // namespace tolvane
