#pragma once

#include "pin/CashierDisplay.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

class QLabel;

class QTimer;

namespace tolvane {

// The payment as the cashier follows it: a small window that stays on top of
// everything while the payment runs, with what the terminal shows on its cashier
// and customer displays, and the terminal's questions as Ja/Nee boxes. It appears
// with the first text and goes when the payment ends.
class CashierWindow : public CashierDisplay {
public:
    CashierWindow();
    ~CashierWindow() override;
    CashierWindow(const CashierWindow &) = delete;
    CashierWindow &operator=(const CashierWindow &) = delete;

    void showText(Screen screen, const QStringList &lines) override;
    void askYesNo(const QStringList &question, int timeoutMs,
                  std::function<void(std::optional<bool>)> answer) override;
    void close() override;

    // For tests: the window (null before the first text) and the open question.
    QWidget *window() const { return m_window; }
    QMessageBox *question() const { return m_question; }

private:
    void ensureWindow();
    void finishQuestion(std::optional<bool> yes);

    QPointer<QWidget> m_window;
    QLabel *m_cashier = nullptr;
    QLabel *m_customer = nullptr;
    QPointer<QMessageBox> m_question;
    QTimer *m_questionLimit = nullptr;
    std::function<void(std::optional<bool>)> m_answer;
};

} // namespace tolvane
