#include "app/MainWindow.h"

#include "app/Command.h"
#include "app/FolderPicker.h"
#include "app/MessageBoxReporter.h"
#include "app/UrlScheme.h"
#include "cloud/CloudApi.h"
#include "cloud/LocalIP.h"
#include "core/CardFiles.h"
#include "core/Error.h"
#include "core/Labels.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSystemTrayIcon>
#include <QTimer>

namespace tolvane {

namespace {

// Procedures of the window that report failures of their own.
const QString SaveSettingsLabel = QStringLiteral("Form frmMain_Form SaveSettings");
const QString QueryUnloadLabel = QStringLiteral("Form frmMain_Form Form_QueryUnload");
const QString LoginLabel = QStringLiteral("Form frmMain_Form cmdLogin_Click");

struct Twips {
    int left, top, width, height;
};

// Frames relative to the window's inner area; the layouts are derived from them.
constexpr Twips SoortFrame{100, 100, 5100, 1185};
constexpr Twips LoginFrame{100, 1350, 5100, 1050};
constexpr Twips FoldersFrame{90, 2475, 5100, 1050};
constexpr Twips PinFrame{90, 3600, 5100, 1680};

void place(QWidget *widget, const Twips &at) {
    widget->setGeometry(twips(at.left), twips(at.top), twips(at.width), twips(at.height));
}

QLabel *label(QWidget *parent, const QString &text, const Twips &at) {
    auto *widget = new QLabel(text, parent);
    place(widget, at);
    return widget;
}

QGroupBox *frame(QWidget *parent, const QString &name, const QString &caption, const Twips &at) {
    auto *widget = new QGroupBox(caption, parent);
    widget->setObjectName(name);
    // Bold captions only: the controls inside keep the window's font.
    widget->setStyleSheet(QStringLiteral("QGroupBox#%1 { font-weight: bold; }").arg(name));
    place(widget, at);
    return widget;
}

template <typename T> T *control(QWidget *parent, const QString &name, const Twips &at) {
    auto *widget = new T(parent);
    widget->setObjectName(name);
    place(widget, at);
    return widget;
}

} // namespace

MainWindow::MainWindow(std::unique_ptr<PasswordStore> passwords, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      m_reporter(std::make_unique<MessageBoxReporter>(this)),
      m_passwords(passwords ? std::move(passwords) : std::make_unique<KeychainPasswordStore>()),
      m_endProcess([](int code) { QCoreApplication::exit(code); }) {
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Tolvane"));
    QIcon icon;
    icon.addFile(QStringLiteral(":/tolvane-16.xpm"), QSize(16, 16));
    icon.addFile(QStringLiteral(":/tolvane-32.xpm"), QSize(32, 32));
    setWindowIcon(icon);
    QFont font = this->font();
    font.setPointSizeF(8.25);
    setFont(font);

    m_store = std::make_unique<SettingsStore>(*m_passwords);
    m_advanced = loadAdvanced();
    createControls();
}

MainWindow::~MainWindow() = default;

void MainWindow::createControls() {
    fraSoort = frame(this, QStringLiteral("fraSoort"), QStringLiteral("Soort"), SoortFrame);
    label(fraSoort, QStringLiteral("Soort verbinding:"), {135, 270, 2805, 285});
    const QString soort[2] = {QStringLiteral("RDP-verbinding"), QStringLiteral("Cloud-verbinding")};
    const int soortTop[2] = {585, 855};
    for (int i = 0; i < 2; ++i) {
        optSoort[i] = control<QRadioButton>(fraSoort, QStringLiteral("optSoort_%1").arg(i),
                                            {270, soortTop[i], 1545, 240});
        optSoort[i]->setText(soort[i]);
    }
    optSoort[0]->setChecked(true);
    for (int i = 0; i < 2; ++i)
        connect(optSoort[i], &QRadioButton::toggled, this, [this, i](bool checked) {
            if (checked)
                optSoort_Click(i);
        });

    fraLogin = frame(this, QStringLiteral("fraLogin"), QStringLiteral("Inloggegevens"), LoginFrame);
    label(fraLogin, QStringLiteral("CD-Key:"), {180, 315, 1275, 285});
    txtCDKey = control<QLineEdit>(fraLogin, QStringLiteral("txtCDKey"), {1440, 270, 2400, 285});
    txtCDKey->setText(QStringLiteral("Qvr-"));
    label(fraLogin, QStringLiteral("Wachtwoord:"), {180, 585, 1320, 285});
    txtSerial = control<QLineEdit>(fraLogin, QStringLiteral("txtSerial"), {1440, 585, 2805, 285});
    txtSerial->setEchoMode(QLineEdit::Password);
    cmdLogin = control<QPushButton>(fraLogin, QStringLiteral("cmdLogin"), {4230, 585, 735, 285});
    cmdLogin->setText(QStringLiteral("&Test"));
    connect(cmdLogin, &QPushButton::clicked, this, [this] { cmdLogin_Click(); });

    fraFolders = frame(this, QStringLiteral("fraFolders"), QStringLiteral("Gekoppelde mappen"),
                       FoldersFrame);
    const QString folderLabels[2] = {QStringLiteral("Rekeningen:"), QStringLiteral("Documenten:")};
    const int folderTop[2] = {270, 585};
    label(fraFolders, folderLabels[0], {180, 315, 1275, 285});
    label(fraFolders, folderLabels[1], {180, 585, 1320, 285});
    for (int i = 0; i < 2; ++i) {
        txtPath[i] = control<QLineEdit>(fraFolders, QStringLiteral("txtPath_%1").arg(i),
                                        {1440, folderTop[i], 2805, 285});
        cmdBrowse[i] = control<QPushButton>(fraFolders, QStringLiteral("cmdBrowse_%1").arg(i),
                                            {4230, folderTop[i], 735, 285});
        cmdBrowse[i]->setText(QStringLiteral("..."));
        connect(cmdBrowse[i], &QPushButton::clicked, this, [this, i] { cmdBrowse_Click(i); });
    }

    fraPin = frame(this, QStringLiteral("fraPin"), QStringLiteral("PIN Module"), PinFrame);
    label(fraPin, QStringLiteral("Type:"), {180, 360, 1335, 255});
    cboPinType = control<QComboBox>(fraPin, QStringLiteral("cboPinType"), {2610, 300, 1575, 315});
    cboPinType->addItems(
        {QStringLiteral("geen"), QStringLiteral("CCV Vx570"), QStringLiteral("CCV Vx570 Client")});
    cboPinType->setCurrentIndex(-1);
    connect(cboPinType, &QComboBox::currentIndexChanged, this, [this] { cboPinType_Click(); });
    auto *line = new QFrame(fraPin);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setGeometry(twips(45), twips(720) - 1, twips(4725 - 45), 2);

    fraPinOpties[0] = nullptr;
    fraPinOpties[1] =
        control<QFrame>(fraPin, QStringLiteral("fraPinOpties_1"), {90, 810, 4560, 735});
    fraPinOpties[2] =
        control<QFrame>(fraPin, QStringLiteral("fraPinOpties_2"), {90, 855, 4560, 780});
    label(fraPinOpties[1], QStringLiteral("COM Poort terminal:"), {90, 135, 1995, 285});
    cboPinPort =
        control<QComboBox>(fraPinOpties[1], QStringLiteral("cboPinPort"), {2520, 45, 1395, 315});
    for (int port = 1; port <= 19; ++port)
        cboPinPort->addItem(QStringLiteral("COM%1").arg(port));
    cboPinPort->setCurrentIndex(-1);
    label(fraPinOpties[2], QStringLiteral("Server:"), {90, 0, 915, 285});
    txtServer =
        control<QLineEdit>(fraPinOpties[2], QStringLiteral("txtServer"), {2520, 0, 1545, 285});
    txtServer->setText(QStringLiteral("127.0.0.1"));
    label(fraPinOpties[2], QStringLiteral("Poort:"), {90, 360, 915, 285});
    txtPoort =
        control<QLineEdit>(fraPinOpties[2], QStringLiteral("txtPoort"), {2520, 360, 690, 285});
    txtPoort->setText(QStringLiteral("1864"));
    fraPinOpties[1]->hide();
    fraPinOpties[2]->hide();

    tmrCheckCard = new QTimer(this);
    tmrCheckCard->setObjectName(QStringLiteral("tmrCheckCard"));
    tmrCheckCard->setInterval(1000);
    connect(tmrCheckCard, &QTimer::timeout, this, [this] {
        if (m_hooks.tmrCheckCard_Timer)
            m_hooks.tmrCheckCard_Timer();
    });

    mnuFRM = new QMenu(this);
    mnuFRM->setObjectName(QStringLiteral("mnuFRM"));
    mnuShow = mnuFRM->addAction(QStringLiteral("Openen..."));
    mnuShow->setObjectName(QStringLiteral("mnuShow"));
    mnuFRM->addSeparator()->setObjectName(QStringLiteral("mnuSep"));
    mnuFRMExit = mnuFRM->addAction(QStringLiteral("&Stoppen"));
    mnuFRMExit->setObjectName(QStringLiteral("mnuFRMExit"));
    mnuFRM->setDefaultAction(mnuShow);
    connect(mnuShow, &QAction::triggered, this, [this] { mnuShow_Click(); });
    connect(mnuFRMExit, &QAction::triggered, this, [this] { mnuFRMExit_Click(); });

    m_trayIcon = new QSystemTrayIcon(windowIcon(), this);
    m_trayIcon->setToolTip(QStringLiteral("Tolvane"));
    m_trayIcon->setContextMenu(mnuFRM);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // A double-click opens the window; the context menu is shown by
                // the icon itself; a single click does nothing.
                if (reason == QSystemTrayIcon::DoubleClick)
                    mnuShow_Click();
            });

    // Created with the RDP option selected: the compact layout.
    Form_Resize();
}

Settings MainWindow::currentSettings() const {
    Settings settings;
    settings.optSoort = optSoort[1]->isChecked() ? 1 : 0;
    settings.txtCDKey = txtCDKey->text();
    settings.txtSerial = txtSerial->text();
    settings.cboPinType = cboPinType->currentIndex();
    settings.cboPinPort = cboPinPort->currentIndex();
    settings.txtServer = txtServer->text();
    settings.txtPoort = txtPoort->text();
    settings.txtPath = {txtPath[0]->text(), txtPath[1]->text()};
    settings.LocalIP = m_LocalIP;
    return settings;
}

// ---- start-up ----

void MainWindow::loadSettings() {
    Reporter &r = *m_reporter;
    const QString &L = labels::FormLoad;
    const QString s = QStringLiteral("Settings");
    const QString p = QStringLiteral("Pin");
    SettingsStore &store = *m_store;
    guarded(r, L, [&] { store.checkReadable(); });
    guarded(r, L, [&] {
        optSoort[optionIndexFromText(store.value(s, QStringLiteral("Type"), QStringLiteral("0")))]
            ->setChecked(true);
    });
    guarded(r, L, [&] { txtCDKey->setText(store.value(s, QStringLiteral("CDKey"), {})); });
    guarded(r, L, [&] { txtSerial->setText(store.loadSerial()); });
    guarded(r, L,
            [&] { txtServer->setText(store.value(p, QStringLiteral("CCVClientServer"), {})); });
    guarded(r, L, [&] {
        txtPoort->setText(store.value(p, QStringLiteral("CCVClientPoort"), QStringLiteral("1864")));
    });
    guarded(r, L, [&] {
        const int position =
            listPositionFromText(store.value(p, QStringLiteral("Type"), {}), cboPinType->count());
        if (position >= 0)
            cboPinType->setCurrentIndex(position);
    });
    guarded(r, L, [&] {
        const int position = listPositionFromText(store.value(p, QStringLiteral("CCVPosPort"), {}),
                                                  cboPinPort->count(), -1);
        if (position >= 0)
            cboPinPort->setCurrentIndex(position);
    });
    for (int i = 0; i < 2; ++i)
        guarded(r, L,
                [&] { txtPath[i]->setText(store.value(s, QStringLiteral("Path%1").arg(i), {})); });
}

MainWindow::Course MainWindow::Form_Load(const QString &commandText) {
    Reporter &r = *m_reporter;
    const QString &L = labels::FormLoad;
    guarded(r, L, [&] { m_LocalIP = GetLocalIP(); });
    loadSettings();
    guarded(r, L, [&] { AssociatePIN(programPathWithoutExtension(), QStringLiteral("Tolvane")); });

    QString configured;
    guarded(r, L, [&] {
        configured = m_store->value(QStringLiteral("Settings"), QStringLiteral("Type"), {});
    });
    if (configured.isEmpty()) {
        startResidentServices();
        return Course::FirstStart;
    }
    guarded(r, L, [&] { SetTrayIcon(true); });
    // Payment reports that an earlier run could not send go out first.
    guarded(r, L, [&] {
        if (m_hooks.deliverOutbox)
            m_hooks.deliverOutbox();
    });

    const Command command = parseCommand(commandText);
    if (command.kind == Command::Kind::Pin) {
        guarded(r, L, [&] {
            const PinArguments arguments = pinArguments(command);
            if (m_hooks.DoPin)
                m_hooks.DoPin(arguments.id, arguments.amount);
        });
        return Course::Command;
    }
    if (command.kind == Command::Kind::Etos) {
        guarded(r, L, [&] {
            const QString chassis = etosChassis(command);
            if (m_hooks.DoEtos)
                m_hooks.DoEtos(chassis);
        });
        return Course::Command;
    }
    startResidentServices();
    return Course::Resident;
}

void MainWindow::startResidentServices() {
    Reporter &r = *m_reporter;
    const QString &L = labels::FormLoad;
    const QString folder = m_advanced.cardFolder;
    guarded(r, L, [&] {
        if (QFileInfo(folder).isDir())
            return;
        if (!QDir().mkdir(folder))
            throw Error(QStringLiteral("De map %1 kan niet worden gemaakt")
                            .arg(QDir::toNativeSeparators(folder)));
    });
    for (const QString &name : cardFileNames())
        guarded(r, L, [&] { deleteFileIfExists(cardFilePath(folder, name)); });
    guarded(r, L, [&] {
        if (m_hooks.SC_StartListening)
            m_hooks.SC_StartListening();
    });
    guarded(r, L, [&] {
        if (m_hooks.startEtosListener)
            m_hooks.startEtosListener();
    });
    guarded(r, L, [&] { tmrCheckCard->start(); });
}

// ---- settings controls ----

void MainWindow::SaveSettings() {
    try {
        const SettingsStore::SaveResult result =
            m_store->save(currentSettings(), m_advanced.cardFolder);
        if (!result.passwordStoredSafely)
            m_reporter->showMessage(
                QStringLiteral("Het wachtwoord kon niet veilig worden opgeslagen: er is geen "
                               "wachtwoordkluis bereikbaar (%1). Het wachtwoord blijft alleen "
                               "bewaard zolang het programma draait.")
                    .arg(result.passwordError),
                MessageIcon::Warning);
    } catch (const Error &error) {
        m_reporter->ReportError(SaveSettingsLabel, error);
    }
}

void MainWindow::optSoort_Click(int) {
    Form_Resize();
}

void MainWindow::cboPinType_Click() {
    const int position = cboPinType->currentIndex();
    if (position < 0)
        return;
    fraPinOpties[1]->hide();
    fraPinOpties[2]->hide();
    if (position != 0)
        fraPinOpties[position]->show();
}

// ---- layout and tray ----

void MainWindow::Form_Resize() {
    SetTrayIcon(isMinimized());
    if (isMinimized())
        return;
    int innerWidth = 0;
    int innerHeight = 0;
    if (optSoort[0]->isChecked()) {
        innerHeight = SoortFrame.top + SoortFrame.height + 100;
        innerWidth = SoortFrame.left + SoortFrame.width + 100;
        fraLogin->hide();
        fraFolders->hide();
        fraPin->hide();
    } else {
        fraLogin->show();
        fraFolders->show();
        fraPin->show();
        innerHeight = PinFrame.top + PinFrame.height + 100;
        innerWidth = LoginFrame.left + LoginFrame.width + 100;
    }
    setFixedSize(twips(innerWidth), twips(innerHeight));
}

void MainWindow::SetTrayIcon(bool show) {
    if (show) {
        hide();
        m_trayIcon->setIcon(windowIcon());
        m_trayIcon->setToolTip(QStringLiteral("Tolvane"));
        m_trayIcon->show();
        m_trayIconShown = true;
        // The window keeps its minimized state while hidden: setting it back to
        // normal now would map the hidden window again under X11. mnuShow_Click
        // sets the normal state when it shows the window.
        return;
    }
    if (!m_trayIconShown)
        return;
    m_trayIcon->hide();
    m_trayIconShown = false;
    setVisible(true);
}

void MainWindow::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    // Handled once the window system has finished the change: hiding a window in
    // the middle of its own state change does not take.
    if (event->type() == QEvent::WindowStateChange && isVisible())
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (isVisible())
                    Form_Resize();
            },
            Qt::QueuedConnection);
}

void MainWindow::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    Form_Resize();
}

void MainWindow::mnuShow_Click() {
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::mnuFRMExit_Click() {
    SaveSettings();
    m_ended = true;
    m_trayIcon->hide();
    m_endProcess(0);
}

void MainWindow::Form_QueryUnload() {
    SaveSettings();
    if (!optSoort[1]->isChecked())
        return;
    guarded(*m_reporter, QueryUnloadLabel,
            [&] { CloudApi(cloudConfig(m_advanced)).closing(Account::from(currentSettings())); });
}

void MainWindow::Form_Unload() {
    if (m_trayIconShown) {
        m_trayIcon->hide();
        m_trayIconShown = false;
    }
    m_ended = true;
    m_endProcess(0);
}

void MainWindow::closeEvent(QCloseEvent *event) {
    if (m_ended) {
        event->accept();
        return;
    }
    Form_QueryUnload();
    event->accept();
    Form_Unload();
}

// ---- account test and folder picker ----

void MainWindow::cmdLogin_Click() {
    if (!optSoort[1]->isChecked())
        return;
    const Settings settings = currentSettings();
    QString reply;
    const bool answered = guarded(*m_reporter, LoginLabel, [&] {
        reply = CloudApi(cloudConfig(m_advanced))
                    .accountTest(Account::from(settings), settings.cboPinType);
    });
    guarded(*m_reporter, LoginLabel,
            [&] { AssociatePIN(programPathWithoutExtension(), QStringLiteral("Tolvane")); });
    if (!answered)
        return;
    if (reply == QStringLiteral("OK")) {
        m_reporter->showMessage(QStringLiteral("Inloggen geslaagd"), MessageIcon::Information);
        SaveSettings();
    } else {
        m_reporter->showMessage(reply, MessageIcon::Warning);
    }
}

void MainWindow::cmdBrowse_Click(int index) {
    QString start = txtPath[index]->text();
    if (start.isEmpty())
        start = QDir::toNativeSeparators(QDir::currentPath());
    const QString chosen =
        BrowseForFolder(*m_reporter, this, QStringLiteral("Pad selecteren..."), start);
    if (!chosen.isEmpty())
        txtPath[index]->setText(chosen);
}

} // namespace tolvane
