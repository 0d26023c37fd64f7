/*
 * Keeps one window that stays on top, with a label for the terminal's cashier display and one for
 * its customer display; it is built at the first text and deleted once closed. Beside it there is
 * at most one Ja/Nee question box. Each question holds its answer callback, a single-shot time
 * limit and the box, and finishQuestion ends all three together. The callback therefore runs once:
 * with true, with false, or with no answer on timeout, on a newer question or on close().
 */
#include "app/CashierWindow.h"

#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace tolvane {

namespace {

// CustomizeWindowHint with only the title hint gives a title bar without the default close and
// minimize buttons.
constexpr Qt::WindowFlags kOnTop =
    Qt::Window | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::CustomizeWindowHint;

// Plain text, so that the terminal's lines are never read as rich text; wrapped, and at least 320
// pixels wide.
QLabel *screenLabel(QWidget *parent, const QString &title, QLayout *layout) {
    auto *box = new QGroupBox(title, parent);
    auto *label = new QLabel(box);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setMinimumWidth(320);
    auto *inner = new QVBoxLayout(box);
    inner->addWidget(label);
    layout->addWidget(box);
    return label;
}

} // namespace

CashierWindow::CashierWindow() = default;

CashierWindow::~CashierWindow() {
    close();
}

void CashierWindow::ensureWindow() {
    if (m_window)
        return;
    m_window = new QWidget(nullptr, kOnTop);
    m_window->setObjectName(QStringLiteral("frmBetaling"));
    // Deleted on close, and m_window (a QPointer) then becomes null, so the next text builds a
    // fresh window.
    m_window->setAttribute(Qt::WA_DeleteOnClose);
    m_window->setWindowTitle(QStringLiteral("Tolvane - betaling"));
    auto *layout = new QVBoxLayout(m_window);
    m_cashier = screenLabel(m_window, QStringLiteral("Betaalautomaat"), layout);
    m_cashier->setObjectName(QStringLiteral("lblKassa"));
    m_customer = screenLabel(m_window, QStringLiteral("Scherm van de klant"), layout);
    m_customer->setObjectName(QStringLiteral("lblKlant"));
    // The customer display stays hidden until a text is shown on it; showText shows the group box
    // of whichever screen it writes.
    m_customer->parentWidget()->hide();
    m_window->show();
    m_window->raise();
}

void CashierWindow::showText(Screen screen, const QStringList &lines) {
    ensureWindow();
    QLabel *label = screen == Screen::Customer ? m_customer : m_cashier;
    label->setText(lines.join(QLatin1Char('\n')));
    label->parentWidget()->show();
    // Shrinks or grows the window to the new text and to the boxes now shown.
    m_window->adjustSize();
}

void CashierWindow::askYesNo(const QStringList &question, int timeoutMs,
                             std::function<void(std::optional<bool>)> answer) {
    // One question at a time: a new one ends the one before unanswered.
    finishQuestion(std::nullopt);
    m_answer = std::move(answer);
    auto *box = new QMessageBox(QMessageBox::Question, QStringLiteral("Tolvane"),
                                question.join(QLatin1Char('\n')), QMessageBox::NoButton, nullptr,
                                kOnTop | Qt::Dialog);
    box->setObjectName(QStringLiteral("msgVraag"));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *yes = box->addButton(QStringLiteral("Ja"), QMessageBox::YesRole);
    QPushButton *no = box->addButton(QStringLiteral("Nee"), QMessageBox::NoRole);
    yes->setObjectName(QStringLiteral("cmdJa"));
    no->setObjectName(QStringLiteral("cmdNee"));
    // Enter and Escape both answer Nee.
    box->setDefaultButton(no);
    box->setEscapeButton(no);
    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [this, yes](QAbstractButton *button) { finishQuestion(button == yes); });
    m_question = box;
    m_questionLimit = new QTimer(box);
    m_questionLimit->setSingleShot(true);
    QObject::connect(m_questionLimit, &QTimer::timeout, box,
                     [this] { finishQuestion(std::nullopt); });
    m_questionLimit->start(timeoutMs);
    box->open();
    box->raise();
}

void CashierWindow::finishQuestion(std::optional<bool> yes) {
    // Taken out and cleared first, so that the callback runs at most once, even if it asks a new
    // question itself.
    std::function<void(std::optional<bool>)> answer = std::move(m_answer);
    m_answer = {};
    if (m_question) {
        QMessageBox *box = m_question;
        m_question = nullptr;
        box->disconnect();
        // The timer is a child of the box and is deleted with it.
        m_questionLimit = nullptr; // goes with the box
        box->close();
    }
    if (answer)
        answer(yes);
}

void CashierWindow::close() {
    // An open question gets no answer (nullopt); the destructor calls close() too, so a pending
    // callback never outlives the window.
    finishQuestion(std::nullopt);
    if (m_window) {
        m_window->close();
        m_window = nullptr;
    }
}

} // namespace tolvane
