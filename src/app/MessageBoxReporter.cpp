#include "app/MessageBoxReporter.h"

#include <QApplication>
#include <QMessageBox>
#include <QSemaphore>
#include <QThread>
#include <memory>

namespace tolvane {

MessageBoxReporter::MessageBoxReporter(QWidget *owner) : m_owner(owner) {}

void MessageBoxReporter::present(const QString &text, MessageIcon icon) {
    if (m_silent)
        return; // logged, never shown
    if (QThread::currentThread() == qApp->thread())
        showBox(text, icon);
    else
        presentFromAnotherThread(text, icon);
}

void MessageBoxReporter::presentFromAnotherThread(const QString &text, MessageIcon icon) {
    QMutexLocker oneAtATime(&m_oneAtATime);
    if (m_closed)
        return;
    auto closed = std::make_shared<QSemaphore>();
    QMetaObject::invokeMethod(
        qApp,
        [this, text, icon, closed] {
            if (!m_closed)
                showBox(text, icon);
            closed->release();
        },
        Qt::QueuedConnection);
    // Woken by the box's end, or at the program's end without it.
    while (!closed->tryAcquire(1, 100)) {
        if (m_closed)
            return;
    }
}

void MessageBoxReporter::showBox(const QString &text, MessageIcon icon) {
    const QMessageBox::Icon boxIcon = icon == MessageIcon::Information ? QMessageBox::Information
                                      : icon == MessageIcon::Warning   ? QMessageBox::Warning
                                                                       : QMessageBox::Critical;
    // A hidden owner (the window in the tray) or a minimized one (on the taskbar
    // of a desktop without a tray) would keep the box out of sight.
    QWidget *owner =
        m_owner && m_owner->isVisible() && !m_owner->isMinimized() ? m_owner.data() : nullptr;
    QMessageBox box(boxIcon, QStringLiteral("Tolvane"), text, QMessageBox::Ok, owner);
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

} // namespace tolvane
