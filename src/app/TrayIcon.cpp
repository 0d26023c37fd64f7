#include "app/TrayIcon.h"

#include "core/Logging.h"

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QWidget>

namespace tolvane {

TrayIcon::TrayIcon(QWidget &window) : QObject(&window), m_window(window) {
    mnuFRM = new QMenu(&window);
    mnuFRM->setObjectName(QStringLiteral("mnuFRM"));
    mnuShow = mnuFRM->addAction(QStringLiteral("Openen..."));
    mnuShow->setObjectName(QStringLiteral("mnuShow"));
    mnuFRM->addSeparator()->setObjectName(QStringLiteral("mnuSep"));
    mnuFRMExit = mnuFRM->addAction(QStringLiteral("&Stoppen"));
    mnuFRMExit->setObjectName(QStringLiteral("mnuFRMExit"));
    mnuFRM->setDefaultAction(mnuShow);
    connect(mnuShow, &QAction::triggered, this, &TrayIcon::mnuShow_Click);
    connect(mnuFRMExit, &QAction::triggered, this, &TrayIcon::exitChosen);

    m_icon = new QSystemTrayIcon(window.windowIcon(), this);
    m_icon->setObjectName(QStringLiteral("TrayIconData"));
    m_icon->setToolTip(QStringLiteral("Tolvane"));
    m_icon->setContextMenu(mnuFRM);
    connect(m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // A double-click opens the window; the context menu is shown by
                // the icon itself; a single click does nothing.
                if (reason == QSystemTrayIcon::DoubleClick)
                    mnuShow_Click();
            });
}

TrayIcon::~TrayIcon() = default;

// The window's icon, with a warning sign over it while the service cannot be reached.
static QIcon stateIcon(const QIcon &base, bool reachable) {
    if (reachable)
        return base;
    QIcon icon;
    for (const int size : {16, 22, 24, 32}) {
        QPixmap pixmap = base.pixmap(size, size);
        QPainter painter(&pixmap);
        const QIcon warning = QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
        const int corner = size * 5 / 8;
        painter.drawPixmap(size - corner, size - corner, warning.pixmap(corner, corner));
        icon.addPixmap(pixmap);
    }
    return icon;
}

void TrayIcon::setServiceState(bool reachable, qint64 unreachableSinceMs, int waitingDocuments) {
    m_reachable = reachable;
    m_tip = QStringLiteral("Tolvane");
    if (!reachable) {
        const QDateTime since = QDateTime::fromMSecsSinceEpoch(unreachableSinceMs);
        m_tip += QStringLiteral("\nDe dienst is niet bereikbaar sinds %1")
                     .arg(QLocale(QLocale::Dutch, QLocale::Netherlands)
                              .toString(since, QStringLiteral("d-M-yyyy HH:mm")));
        if (waitingDocuments > 0)
            m_tip += waitingDocuments == 1
                         ? QStringLiteral("\n1 document wacht")
                         : QStringLiteral("\n%1 documenten wachten").arg(waitingDocuments);
    }
    m_icon->setIcon(stateIcon(m_window.windowIcon(), m_reachable));
    m_icon->setToolTip(m_tip);
    qCDebug(lcApp).noquote() << "tray tip:" << m_tip;
}

QString TrayIcon::toolTip() const {
    return m_tip;
}

void TrayIcon::SetTrayIcon(bool show) {
    if (show) {
        m_window.hide();
        m_icon->setIcon(stateIcon(m_window.windowIcon(), m_reachable));
        m_icon->setToolTip(m_tip);
        m_icon->show();
        m_shown = true;
        // The window keeps its minimized state while hidden: setting it back to
        // normal now would map the hidden window again under X11. mnuShow_Click
        // sets the normal state when it shows the window.
        return;
    }
    if (!m_shown)
        return;
    m_icon->hide();
    m_shown = false;
    m_window.setVisible(true);
}

void TrayIcon::remove() {
    m_icon->hide();
    m_shown = false;
}

void TrayIcon::mnuShow_Click() {
    m_window.showNormal();
    m_window.raise();
    m_window.activateWindow();
}

} // namespace tolvane
