/*
 * Turns messages and failures into reports that are both logged and shown. showMessage passes each
 * text first to record, which logs it, and then to present, which shows it. ReportError builds a
 * warning text from a description, a label and a location. guarded runs one step and sends any
 * exception it catches to ReportError.
 */
#include "core/Reporter.h"

#include "core/Logging.h"

#include <exception>

namespace tolvane {

// The parts are joined with no separator between description and label: description "Map
// ontbreekt", label "Opslaan" and location 0 give "Map ontbreektOpslaan - 0".
QString errorMessage(const QString &description, const QString &label, int location) {
    return description + label + QStringLiteral(" - ") + QString::number(location);
}

// Critical, and any icon besides Information and Warning, maps to QtCriticalMsg.
static QtMsgType levelOf(MessageIcon icon) {
    return icon == MessageIcon::Information ? QtInfoMsg
           : icon == MessageIcon::Warning   ? QtWarningMsg
                                            : QtCriticalMsg;
}

QString messageLogLine(const QString &text, MessageIcon icon) {
    return logLine(levelOf(icon), lcApp().categoryName(), text);
}

void Reporter::showMessage(const QString &text, MessageIcon icon) {
    // Logging comes first, so the line is written even while the box waits for the user to close
    // it.
    record(text, icon);
    present(text, icon);
}

void Reporter::record(const QString &text, MessageIcon icon) {
    logMessageBox(levelOf(icon), text);
}

void LogOnlyReporter::record(const QString &text, MessageIcon) {
    qCInfo(m_category).noquote() << "(herhaald, geen venster)" << text;
}

void Reporter::ReportError(const QString &label, const QString &description, int location) {
    showMessage(errorMessage(description, label, location), MessageIcon::Warning);
}

// An Error is reported by its description and any other std::exception by its what() text.
// Exceptions of other types are not caught here.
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
