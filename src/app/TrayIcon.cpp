#include "app/TrayIcon.h"

#include <QAction>
#include <QMenu>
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

void TrayIcon::SetTrayIcon(bool show) {
    if (show) {
        m_window.hide();
        m_icon->setIcon(m_window.windowIcon());
        m_icon->setToolTip(QStringLiteral("Tolvane"));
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
