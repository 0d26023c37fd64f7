#pragma once

#include "core/Reporter.h"

class QWidget;

namespace tolvane {

// Message boxes as the user sees them: modal, caption "Tolvane", one OK button,
// the information, warning or critical icon.
class MessageBoxReporter : public Reporter {
public:
    explicit MessageBoxReporter(QWidget *owner = nullptr) : m_owner(owner) {}

protected:
    void present(const QString &text, MessageIcon icon) override;

private:
    QWidget *m_owner;
};

} // namespace tolvane
