#pragma once

#include "core/Error.h"

#include <QLoggingCategory>
#include <QString>
#include <functional>

namespace tolvane {

enum class MessageIcon { Information, Warning, Critical };

// Shows the user a modal message box with the caption "Tolvane" and one OK button.
// Every message is also logged (category tolvane.app, at the level of its icon),
// which puts it on standard error as one line, so that tests and administrators
// can read what the user was shown.
class Reporter {
public:
    virtual ~Reporter() = default;

    void showMessage(const QString &text, MessageIcon icon);

    // The common error reporter: a warning box with the failure's description,
    // the label, " - " and the location number.
    void ReportError(const QString &label, const QString &description, int location = 0);
    void ReportError(const QString &label, const Error &error) {
        ReportError(label, error.description());
    }

protected:
    // Logs the message: a box goes under tolvane.app at the level of its icon.
    virtual void record(const QString &text, MessageIcon icon);
    // Shows the box and returns when the user has closed it.
    virtual void present(const QString &text, MessageIcon icon) = 0;
};

// Reports to the log only, never in a box: for a failure that repeats one the
// user has already been shown. The message goes to the log as an information
// line of the given category.
class LogOnlyReporter : public Reporter {
public:
    using Category = const QLoggingCategory &(*)();
    explicit LogOnlyReporter(Category category) : m_category(category) {}

protected:
    void record(const QString &text, MessageIcon icon) override;
    void present(const QString &, MessageIcon) override {}

private:
    Category m_category;
};

// The text of an error report: description, label (no separator), " - ", location.
QString errorMessage(const QString &description, const QString &label, int location);

// The standard-error line for a message: "tolvane: <icon>: <text>" with line
// breaks written as \r and \n.
QString messageLogLine(const QString &text, MessageIcon icon);

// Runs one step of a procedure. A failure of the step (a tolvane::Error or any
// other exception) is reported under the procedure's label and the procedure goes
// on with its next step. Returns whether the step completed.
bool guarded(Reporter &reporter, const QString &label, const std::function<void()> &step);

} // namespace tolvane
