#include "app/MessageBoxReporter.h"

#include <QMessageBox>

namespace tolvane {

void MessageBoxReporter::present(const QString &text, MessageIcon icon) {
    const QMessageBox::Icon boxIcon = icon == MessageIcon::Information ? QMessageBox::Information
                                      : icon == MessageIcon::Warning   ? QMessageBox::Warning
                                                                       : QMessageBox::Critical;
    // A hidden owner (the window in the tray) would keep the box out of sight.
    QWidget *owner = m_owner && m_owner->isVisible() ? m_owner : nullptr;
    QMessageBox box(boxIcon, QStringLiteral("Tolvane"), text, QMessageBox::Ok, owner);
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

} // namespace tolvane
