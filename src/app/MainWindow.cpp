/*
 * Builds the settings window from design measures in twips, widens the controls whose texts do not
 * fit this system's fonts, and maps the controls to and from Settings. Construction runs in a
 * fixed order: the four frames, then the font fitting (which records the extra width), then the
 * edit signals once the defaults are in, then the compact layout. Form_Resize sizes the window for
 * the chosen connection kind, with three frames only in cloud mode. It runs again on show, on a
 * window-state change and on a switch of connection kind. Picking a PIN type shows the panel with
 * that type's options.
 */
#include "app/MainWindow.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>

namespace tolvane {

namespace {

// A rectangle in twips, turned into pixels by twips() only when placed.
struct Twips {
    int left, top, width, height;
};

// Frames relative to the window's inner area; the layouts are derived from them.
constexpr Twips SoortFrame{100, 100, 5100, 1185};
constexpr Twips LoginFrame{100, 1350, 5100, 1050};
constexpr Twips FoldersFrame{90, 2475, 5100, 1050};
constexpr Twips PinFrame{90, 3600, 5100, 1680};

// Each edge rounds on its own: twips(180) = (360 + 15) / 30 = 12 pixels, and twips(1275) = 85.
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

// Creates a control of type T under its design object name, at its design place.
template <typename T> T *control(QWidget *parent, const QString &name, const Twips &at) {
    auto *widget = new T(parent);
    widget->setObjectName(name);
    place(widget, at);
    return widget;
}

// The width a control needs to show its whole text with the fonts of this system.
int neededWidth(QWidget *widget) {
    // These widgets size their hint to their text, so the hint is the width they need.
    if (qobject_cast<QLabel *>(widget) || qobject_cast<QRadioButton *>(widget) ||
        qobject_cast<QComboBox *>(widget))
        return widget->sizeHint().width();
    // A button keeps its design width and grows only by how far the text overruns the style's
    // contents area.
    if (auto *button = qobject_cast<QPushButton *>(widget)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const QRect room =
            button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        QString text = button->text();
        // Drops the mnemonic markers before measuring: "&Test" becomes "Test", and "&&" leaves one
        // "&".
        text.remove(QRegularExpression(QStringLiteral("&(?!&)")));
        return button->width() +
               std::max(0, button->fontMetrics().horizontalAdvance(text) - room.width());
    }
    // Line edits, frames and the rest keep their width; they never grow here.
    return widget->width();
}

// Vertical spans that overlap; controls that only touch edges are not on the same row.
bool sameRow(const QWidget *a, const QWidget *b) {
    return a->y() < b->y() + b->height() && b->y() < a->y() + a->height();
}

// Grows each control of the container whose text does not fit, moving what
// stands to its right on the same row along, and widens the container to hold
// them. Returns by how many pixels the container grew.
int fitTexts(QWidget *container) {
    // Only direct children are taken, so fitTexts on fraPin takes the option panels as whole
    // widgets.
    const QList<QWidget *> controls =
        container->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    for (QWidget *control : controls) {
        const int growth = neededWidth(control) - control->width();
        if (growth <= 0)
            continue;
        const int oldRight = control->x() + control->width();
        // Example: a label 85 wide that needs 95 grows by 10, and a control at x 200 on its row
        // moves to 210.
        for (QWidget *other : controls)
            if (other != control && sameRow(other, control) && other->x() >= oldRight)
                other->move(other->x() + growth, other->y());
        control->resize(control->width() + growth, control->height());
    }
    // Room to the right as the design leaves it, at least a few pixels.
    constexpr int kRightMargin = 6;
    int right = 0;
    for (QWidget *control : controls)
        right = std::max(right, control->x() + control->width() + kRightMargin);
    // The container never shrinks below its design width; the result is 0 when everything fitted.
    const int growth = std::max(0, right - container->width());
    container->resize(container->width() + growth, container->height());
    return growth;
}

} // namespace

// Title, system menu, minimize and close buttons, with no maximize button; the window size is
// fixed in Form_Resize.
MainWindow::MainWindow(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Tolvane"));
    QIcon icon;
    icon.addFile(QStringLiteral(":/tolvane-16.xpm"), QSize(16, 16));
    icon.addFile(QStringLiteral(":/tolvane-32.xpm"), QSize(32, 32));
    setWindowIcon(icon);
    QFont font = this->font();
    // Set before the controls are created, so that they inherit this font and fitToFonts measures
    // with it.
    font.setPointSizeF(8.25);
    setFont(font);
    createControls();
}

MainWindow::~MainWindow() = default;

void MainWindow::createControls() {
    // The frames are created top to bottom; fitToFonts needs all four of them to give them one
    // width.
    createConnectionFrame();
    createLoginFrame();
    createFoldersFrame();
    createPinFrame();
    fitToFonts();
    // Connected only after the controls hold their defaults, so the start texts and selections do
    // not emit edited.
    reportEdits();
    // Created with the RDP option selected: the compact layout.
    Form_Resize();
}

void MainWindow::createConnectionFrame() {
    fraSoort = frame(this, QStringLiteral("fraSoort"), QStringLiteral("Soort"), SoortFrame);
    label(fraSoort, QStringLiteral("Soort verbinding:"), {135, 270, 2805, 285});
    const QString soort[2] = {QStringLiteral("RDP-verbinding"), QStringLiteral("Cloud-verbinding")};
    const int soortTop[2] = {585, 855};
    for (int i = 0; i < 2; ++i) {
        optSoort[i] = control<QRadioButton>(fraSoort, QStringLiteral("optSoort_%1").arg(i),
                                            {270, soortTop[i], 1545, 240});
        optSoort[i]->setText(soort[i]);
    }
    // RDP is the start selection; its toggle happens before the handler below is connected.
    optSoort[0]->setChecked(true);
    // toggled fires for the button turned off and for the one turned on; only the second runs the
    // handler, once per switch.
    for (int i = 0; i < 2; ++i)
        connect(optSoort[i], &QRadioButton::toggled, this, [this, i](bool checked) {
            if (checked)
                optSoort_Click(i);
        });
}

void MainWindow::createLoginFrame() {
    fraLogin = frame(this, QStringLiteral("fraLogin"), QStringLiteral("Inloggegevens"), LoginFrame);
    label(fraLogin, QStringLiteral("CD-Key:"), {180, 315, 1275, 285});
    txtCDKey = control<QLineEdit>(fraLogin, QStringLiteral("txtCDKey"), {1440, 270, 2400, 285});
    txtCDKey->setText(QStringLiteral("Qvr-"));
    label(fraLogin, QStringLiteral("Wachtwoord:"), {180, 585, 1320, 285});
    txtSerial = control<QLineEdit>(fraLogin, QStringLiteral("txtSerial"), {1440, 585, 2805, 285});
    txtSerial->setEchoMode(QLineEdit::Password);
    // textEdited comes only from the user's typing, not from setText, so loading a password does
    // not emit passwordTyped.
    connect(txtSerial, &QLineEdit::textEdited, this, &MainWindow::passwordTyped);
    cmdLogin = control<QPushButton>(fraLogin, QStringLiteral("cmdLogin"), {4230, 585, 735, 285});
    cmdLogin->setText(QStringLiteral("&Test"));
    connect(cmdLogin, &QPushButton::clicked, this, &MainWindow::loginClicked);
}

void MainWindow::createFoldersFrame() {
    fraFolders = frame(this, QStringLiteral("fraFolders"), QStringLiteral("Gekoppelde mappen"),
                       FoldersFrame);
    label(fraFolders, QStringLiteral("Rekeningen:"), {180, 315, 1275, 285});
    label(fraFolders, QStringLiteral("Documenten:"), {180, 585, 1320, 285});
    const int folderTop[kLinkedFolderCount] = {270, 585};
    for (int i = 0; i < kLinkedFolderCount; ++i) {
        txtPath[i] = control<QLineEdit>(fraFolders, QStringLiteral("txtPath_%1").arg(i),
                                        {1440, folderTop[i], 2805, 285});
        cmdBrowse[i] = control<QPushButton>(fraFolders, QStringLiteral("cmdBrowse_%1").arg(i),
                                            {4230, folderTop[i], 735, 285});
        cmdBrowse[i]->setText(QStringLiteral("..."));
        // Each browse button reports its folder's index: 0 invoices, 1 documents, as settings()
        // reads them.
        connect(cmdBrowse[i], &QPushButton::clicked, this, [this, i] { emit browseClicked(i); });
    }
}

void MainWindow::createPinFrame() {
    fraPin = frame(this, QStringLiteral("fraPin"), QStringLiteral("PIN Module"), PinFrame);
    label(fraPin, QStringLiteral("Type:"), {180, 360, 1335, 255});
    cboPinType = control<QComboBox>(fraPin, QStringLiteral("cboPinType"), {2610, 300, 1575, 315});
    cboPinType->addItems(
        {QStringLiteral("geen"), QStringLiteral("CCV Vx570"), QStringLiteral("CCV Vx570 Client")});
    // Adding items to an empty list selects the first one; this undoes that until start-up loads a
    // choice.
    cboPinType->setCurrentIndex(-1);
    connect(cboPinType, &QComboBox::currentIndexChanged, this, [this] { cboPinType_Click(); });
    auto *line = new QFrame(fraPin);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    // A sunken two-pixel rule between the type row and the options, placed in pixels from twips.
    line->setGeometry(twips(45), twips(720) - 1, twips(4725 - 45), 2);

    fraPinOpties1 = control<QFrame>(fraPin, QStringLiteral("fraPinOpties_1"), {90, 810, 4560, 735});
    label(fraPinOpties1, QStringLiteral("COM Poort terminal:"), {90, 135, 1995, 285});
    cboPinPort =
        control<QComboBox>(fraPinOpties1, QStringLiteral("cboPinPort"), {2520, 45, 1395, 315});
    // Position i holds COM(i + 1), which settings() turns back with currentIndex() + 1.
    for (int port = 1; port <= kComPortCount; ++port)
        cboPinPort->addItem(QStringLiteral("COM%1").arg(port));
    cboPinPort->setCurrentIndex(-1);

    fraPinOpties2 = control<QFrame>(fraPin, QStringLiteral("fraPinOpties_2"), {90, 855, 4560, 780});
    label(fraPinOpties2, QStringLiteral("Server:"), {90, 0, 915, 285});
    txtServer =
        control<QLineEdit>(fraPinOpties2, QStringLiteral("txtServer"), {2520, 0, 1545, 285});
    txtServer->setText(QStringLiteral("127.0.0.1"));
    label(fraPinOpties2, QStringLiteral("Poort:"), {90, 360, 915, 285});
    txtPoort = control<QLineEdit>(fraPinOpties2, QStringLiteral("txtPoort"), {2520, 360, 690, 285});
    txtPoort->setText(QStringLiteral("1864"));
    // Both panels stay hidden until a PIN type is chosen; cboPinType_Click shows at most one of
    // them.
    fraPinOpties1->hide();
    fraPinOpties2->hide();
}

// The design's measures hold where the texts fit with this system's fonts; where
// one does not, its control grows, and with it what holds it. All four frames
// keep one width.
void MainWindow::fitToFonts() {
    // The inner panels first: as children of fraPin they count with their grown widths when fraPin
    // is fitted.
    fitTexts(fraPinOpties1);
    fitTexts(fraPinOpties2);
    int width = 0;
    for (QGroupBox *frame : {fraSoort, fraLogin, fraFolders, fraPin}) {
        fitTexts(frame);
        width = std::max(width, frame->width());
    }
    for (QGroupBox *frame : {fraSoort, fraLogin, fraFolders, fraPin})
        frame->resize(width, frame->height());
    // Example: if the widest frame is 352 pixels, the growth is 352 - twips(5100) = 352 - 340 =
    // 12, added to every window width.
    m_widthGrowth = width - twips(SoortFrame.width);
}

// ---- the controls as settings ----

void MainWindow::reportEdits() {
    // One handler per switch is enough: choosing either radio button toggles this one.
    connect(optSoort[1], &QRadioButton::toggled, this, &MainWindow::edited);
    for (QLineEdit *box : {txtCDKey, txtSerial, txtServer, txtPoort, txtPath[0], txtPath[1]})
        connect(box, &QLineEdit::textChanged, this, &MainWindow::edited);
    for (QComboBox *list : {cboPinType, cboPinPort})
        connect(list, &QComboBox::currentIndexChanged, this, &MainWindow::edited);
}

Settings MainWindow::settings() const {
    Settings settings;
    settings.connection = cloudMode() ? ConnectionMode::Cloud : ConnectionMode::RemoteDesktop;
    settings.accountKey = txtCDKey->text();
    settings.password = txtSerial->text();
    // The list position is the terminal kind; with nothing chosen this yields -1.
    settings.pinTerminal = static_cast<PinTerminalKind>(cboPinType->currentIndex());
    // COM1 gives 1; with no port chosen the position is -1 and the port is 0.
    settings.comPort = cboPinPort->currentIndex() + 1;
    settings.terminalServer = txtServer->text();
    settings.terminalPort = txtPoort->text();
    settings.linkedFolders = {txtPath[kInvoicesFolder]->text(), txtPath[kDocumentsFolder]->text()};
    return settings;
}

bool MainWindow::cloudMode() const {
    return optSoort[1]->isChecked();
}

void MainWindow::selectConnection(ConnectionMode mode) {
    optSoort[mode == ConnectionMode::Cloud ? 1 : 0]->setChecked(true);
}

void MainWindow::setAccountKey(const QString &text) {
    txtCDKey->setText(text);
}

void MainWindow::setPassword(const QString &text) {
    txtSerial->setText(text);
}

void MainWindow::setTerminalServer(const QString &text) {
    txtServer->setText(text);
}

void MainWindow::setTerminalPort(const QString &text) {
    txtPoort->setText(text);
}

void MainWindow::selectPinTerminal(int position) {
    // Selecting a type emits currentIndexChanged, which shows its options panel and emits edited.
    if (position >= 0)
        cboPinType->setCurrentIndex(position);
}

void MainWindow::selectComPort(int position) {
    if (position >= 0)
        cboPinPort->setCurrentIndex(position);
}

void MainWindow::setAccountTestRunning(bool running) {
    cmdLogin->setEnabled(!running);
}

void MainWindow::setLinkedFolder(int index, const QString &path) {
    txtPath[index]->setText(path);
}

QString MainWindow::linkedFolder(int index) const {
    return txtPath[index]->text();
}

void MainWindow::optSoort_Click(int) {
    Form_Resize();
}

void MainWindow::cboPinType_Click() {
    const int position = cboPinType->currentIndex();
    if (position < 0)
        return;
    // Position 1 (the COM-port terminal) and position 2 (the network terminal) each show their own
    // panel, and position 0 ("geen") hides both.
    fraPinOpties1->setVisible(position == 1);
    fraPinOpties2->setVisible(position == 2);
}

// ---- layout ----

void MainWindow::Form_Resize() {
    // Emitted on every layout, so a restored window also asks for the tray icon to go.
    emit trayIconWanted(isMinimized());
    if (isMinimized())
        return;
    int innerWidth = 0;
    int innerHeight = 0;
    // RDP: width 100 + 5100 + 100 = 5300 twips (353 pixels) and height 1385 twips (92 pixels),
    // holding only the kind frame.
    if (!cloudMode()) {
        innerHeight = SoortFrame.top + SoortFrame.height + 100;
        innerWidth = SoortFrame.left + SoortFrame.width + 100;
        fraLogin->hide();
        fraFolders->hide();
        fraPin->hide();
    } else {
        fraLogin->show();
        fraFolders->show();
        fraPin->show();
        // Cloud: height 3600 + 1680 + 100 = 5380 twips (359 pixels), down to the bottom of the PIN
        // frame.
        innerHeight = PinFrame.top + PinFrame.height + 100;
        innerWidth = LoginFrame.left + LoginFrame.width + 100;
    }
    // The font growth is added to the width only; the frames' heights are never changed by
    // fitting.
    setFixedSize(twips(innerWidth) + m_widthGrowth, twips(innerHeight));
}

void MainWindow::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    // Handled once the window system has finished the change: hiding a window in
    // the middle of its own state change does not take.
    if (event->type() == QEvent::WindowStateChange && isVisible())
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Checked again, since the window may have been hidden between the event and this
                // queued call.
                if (isVisible())
                    Form_Resize();
            },
            Qt::QueuedConnection);
}

void MainWindow::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // Lays the window out each time it is shown, which also asks for the tray icon to go when the
    // window is not minimized.
    Form_Resize();
}

void MainWindow::closeEvent(QCloseEvent *event) {
    // The close is always accepted here; what follows is up to whoever handles closeRequested.
    emit closeRequested();
    event->accept();
}

} // namespace tolvane
