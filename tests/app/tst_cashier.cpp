// The window in which the cashier follows a payment: the terminal's texts, its
// questions as Ja/Nee boxes, and the window gone when the payment ends.

#include "app/CashierWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QtTest>

using namespace tolvane;
using Screen = CashierDisplay::Screen;

// Tests CashierWindow on its own, without a shell. Each test builds its own window object and
// closes it.
class TestCashier : public QObject {
    Q_OBJECT
private slots:
    void textsStayOnTop() {
        CashierWindow cashier;
        // No window exists before the first text, so showText creates it.
        QVERIFY(!cashier.window());
        cashier.showText(Screen::Cashier, {"Bedrag 35.50 EUR", "", "Wacht op klant"});
        QWidget *window = cashier.window();
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(window->windowFlags() & Qt::WindowStaysOnTopHint);
        auto *cashierText = window->findChild<QLabel *>("lblKassa");
        auto *customerText = window->findChild<QLabel *>("lblKlant");
        QVERIFY(cashierText && customerText);
        // The lines are joined with '\n', and an empty line stays as a blank line.
        QCOMPARE(cashierText->text(), QStringLiteral("Bedrag 35.50 EUR\n\nWacht op klant"));
        // isVisibleTo checks the customer label relative to the window. It stays hidden until a
        // customer text arrives.
        QVERIFY(!customerText->isVisibleTo(window));

        cashier.showText(Screen::Customer, {"Kaart insteken"});
        QVERIFY(customerText->isVisibleTo(window));
        QCOMPARE(customerText->text(), QStringLiteral("Kaart insteken"));
        cashier.showText(Screen::Cashier, {"Pincode"});
        QCOMPARE(cashierText->text(), QStringLiteral("Pincode"));
        // Each screen's label is replaced on its own. A new cashier text leaves the customer text
        // alone.
        QCOMPARE(customerText->text(), QStringLiteral("Kaart insteken"));

        // A QPointer becomes null when the widget is deleted, so the later check proves deletion.
        QPointer<QWidget> watched(window);
        cashier.close();
        QVERIFY(!cashier.window());
        QTRY_VERIFY(watched.isNull()); // gone, not only hidden
    }

    // However a question ends, its answer comes once: the cashier's Ja or Nee, or
    // nothing when the time ran out or the payment ended first.
    void question_data() {
        QTest::addColumn<QString>("end");
        QTest::addColumn<int>("answer"); // 1 yes, 0 no, -1 none
        QTest::newRow("Ja") << "cmdJa" << 1;
        QTest::newRow("Nee") << "cmdNee" << 0;
        QTest::newRow("Escape is Nee") << "escape" << 0;
        QTest::newRow("no answer in time") << "timeout" << -1;
        QTest::newRow("the payment ends first") << "close" << -1;
    }
    void question() {
        QFETCH(QString, end);
        QFETCH(int, answer);
        CashierWindow cashier;
        cashier.showText(Screen::Cashier, {"Even geduld"});
        QList<std::optional<bool>> answers;
        // Only the timeout row uses 200 ms, well inside QTRY_COMPARE's wait. The other rows use 60
        // s, so no timeout can interfere with their ending.
        cashier.askYesNo({"Handtekening akkoord?"}, end == "timeout" ? 200 : 60000,
                         [&](std::optional<bool> yes) { answers << yes; });
        QMessageBox *box = cashier.question();
        QVERIFY(box);
        QVERIFY(QTest::qWaitForWindowExposed(box));
        QVERIFY(box->windowFlags() & Qt::WindowStaysOnTopHint);
        QCOMPARE(box->text(), QStringLiteral("Handtekening akkoord?"));
        QStringList buttons;
        for (QAbstractButton *button : box->buttons())
            buttons << button->text();
        // Sorting makes the check independent of the order the platform gives the buttons.
        buttons.sort();
        QCOMPARE(buttons, QStringList({"Ja", "Nee"}));

        // The buttons are found by their object names, cmdJa and cmdNee, which are also the row
        // values.
        if (end == "cmdJa" || end == "cmdNee")
            QTest::mouseClick(box->findChild<QAbstractButton *>(end), Qt::LeftButton);
        else if (end == "escape")
            QTest::keyClick(box, Qt::Key_Escape);
        else if (end == "close")
            cashier.close();
        QTRY_COMPARE(answers.size(), 1);
        // -1 expects no answer; 1 expects true and 0 expects false.
        QCOMPARE(answers[0], answer < 0 ? std::nullopt : std::optional<bool>(answer == 1));
        QTRY_VERIFY(!cashier.question());
        // Closing after the answer and waiting 50 ms must not bring a second callback.
        cashier.close();
        QTest::qWait(50);
        QCOMPARE(answers.size(), 1);
    }
};

QTEST_MAIN(TestCashier)
#include "tst_cashier.moc"
