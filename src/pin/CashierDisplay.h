#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace tolvane {

// What the cashier sees of a payment while it runs: the texts the terminal shows
// on its displays, and the questions it puts to the cashier. The program shows
// them in a small window that stays on top; the pin library knows only this.
//
// Every member is called on the thread that runs the payment, while the payment
// lets that thread's events run; none of them may wait for the cashier.
class CashierDisplay {
public:
    enum class Screen { Cashier, Customer };

    virtual ~CashierDisplay() = default;

    // Shows the lines of one of the terminal's displays in place of what that
    // display showed before.
    virtual void showText(Screen screen, const QStringList &lines) = 0;

    // Puts a yes/no question to the cashier and returns at once. answer is called
    // once, later, on this thread: with the cashier's answer, or with nothing when
    // no answer came within timeoutMs or the payment ended first.
    virtual void askYesNo(const QStringList &question, int timeoutMs,
                          std::function<void(std::optional<bool>)> answer) = 0;

    // The payment has ended: the window and any open question go away.
    virtual void close() = 0;
};

} // namespace tolvane
