/*
 * Opens the main window in each connection and pin-terminal layout and checks that no visible
 * control's text is cut off and no control sticks out of its parent. cutText finds, by widget
 * type, the room the style gives the text and compares it with the font metrics; outsideParent
 * compares a widget's geometry with its parent's rectangle. nothingIsCutOff collects every fault
 * before failing, so one run lists them all. A second test pins a few control positions to the
 * design's twips.
 */
#include "app/MainWindow.h"

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QStyleOptionGroupBox>
#include <QtTest>

using namespace tolvane;

namespace {

// Removes each ampersand that is not followed by another: "&Save" becomes "Save", and in "A&&B"
// only the second ampersand is removed, leaving "A&B".
QString withoutMnemonic(QString text) {
    return text.remove(QRegularExpression(QStringLiteral("&(?!&)")));
}

// Where a control's text is cut, in words; empty when it shows all of it. The
// room for the text is what the style gives the control's contents; the text
// needs what its font's metrics say.
QString cutText(QWidget *widget) {
    const QFontMetrics metrics(widget->font());
    QStyle *style = widget->style();
    // A control counts as cut when its text is wider than the room or one line of the font is
    // taller than it; the message gives both sizes.
    const auto cut = [&](const QString &text, const QRect &room) -> QString {
        const int width = metrics.horizontalAdvance(text);
        if (width > room.width() || metrics.height() > room.height())
            return QStringLiteral("\"%1\" needs %2x%3, has %4x%5")
                .arg(text)
                .arg(width)
                .arg(metrics.height())
                .arg(room.width())
                .arg(room.height());
        return {};
    };
    // A label's room is its rectangle less its contents margins.
    if (auto *label = qobject_cast<QLabel *>(widget))
        return cut(label->text(), label->contentsRect());
    if (auto *option = qobject_cast<QRadioButton *>(widget)) {
        QStyleOptionButton o;
        o.initFrom(option);
        o.text = option->text();
        return cut(option->text(),
                   style->subElementRect(QStyle::SE_RadioButtonContents, &o, option));
    }
    if (auto *button = qobject_cast<QPushButton *>(widget)) {
        QStyleOptionButton o;
        o.initFrom(button);
        o.text = button->text();
        return cut(withoutMnemonic(button->text()),
                   style->subElementRect(QStyle::SE_PushButtonContents, &o, button));
    }
    // Every item is checked against the edit field's room, because any of them can be the one
    // shown; the first that does not fit is reported.
    if (auto *list = qobject_cast<QComboBox *>(widget)) {
        QStyleOptionComboBox o;
        o.initFrom(list);
        o.editable = false;
        const QRect room =
            style->subControlRect(QStyle::CC_ComboBox, &o, QStyle::SC_ComboBoxEditField, list);
        for (int i = 0; i < list->count(); ++i)
            if (const QString found = cut(list->itemText(i), room); !found.isEmpty())
                return found;
        return {};
    }
    if (auto *box = qobject_cast<QLineEdit *>(widget)) {
        QStyleOptionFrame o;
        o.initFrom(box);
        // A fresh option has a line width of zero, so the frame width is set before the contents
        // rectangle is asked for.
        o.lineWidth = style->pixelMetric(QStyle::PM_DefaultFrameWidth, &o, box);
        const QRect room = style->subElementRect(QStyle::SE_LineEditContents, &o, box);
        // Any text fits in width (the box scrolls); a line of it must fit in height.
        return cut(QString(), room);
    }
    if (auto *frame = qobject_cast<QGroupBox *>(widget)) {
        // Polishing applies the style's font before the title is measured.
        frame->ensurePolished();
        const QFontMetrics bold(frame->font());
        if (bold.horizontalAdvance(frame->title()) > frame->width())
            return QStringLiteral("title \"%1\" wider than the frame").arg(frame->title());
    }
    return {};
}

// Every control lies inside its parent: nothing is clipped by a frame.
QString outsideParent(QWidget *widget) {
    QWidget *parent = widget->parentWidget();
    // Top-level windows and parentless widgets pass; a child passes when its whole geometry, in
    // the parent's coordinates, lies within the parent's rectangle starting at 0,0.
    if (!parent || widget->isWindow() || parent->rect().contains(widget->geometry()))
        return {};
    return QStringLiteral("%1 at (%2,%3 %4x%5) outside %6 (%7x%8)")
        .arg(widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                            : widget->objectName())
        .arg(widget->x())
        .arg(widget->y())
        .arg(widget->width())
        .arg(widget->height())
        .arg(parent->objectName())
        .arg(parent->width())
        .arg(parent->height());
}

} // namespace

// Every text of the window shown whole, with the system's fonts at the scaling
// the test runs under (it runs at 100 % and at 200 %, QT_SCALE_FACTOR=2).
class TestLayout : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // Logs the scale and font so that a failure can be matched to the settings of the run.
        qInfo() << "scale" << qApp->devicePixelRatio() << "font" << QApplication::font();
    }

    void nothingIsCutOff_data() {
        QTest::addColumn<bool>("cloud");
        QTest::addColumn<int>("pinTerminal");
        // The pinTerminal value is passed to selectPinTerminal as given.
        QTest::newRow("compact") << false << -1;
        QTest::newRow("full, serial terminal") << true << 1;
        QTest::newRow("full, network terminal") << true << 2;
    }
    void nothingIsCutOff() {
        QFETCH(bool, cloud);
        QFETCH(int, pinTerminal);
        MainWindow window;
        window.selectConnection(cloud ? ConnectionMode::Cloud : ConnectionMode::RemoteDesktop);
        window.selectPinTerminal(pinTerminal);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QStringList faults;
        int checked = 0;
        for (QWidget *widget : window.findChildren<QWidget *>()) {
            // Hidden controls are skipped, because only what is on screen can look cut.
            if (!widget->isVisible())
                continue;
            ++checked;
            const QString name = widget->objectName().isEmpty()
                                     ? QString::fromLatin1(widget->metaObject()->className())
                                     : widget->objectName();
            if (const QString cut = cutText(widget); !cut.isEmpty())
                faults << name + ": " + cut;
            if (const QString outside = outsideParent(widget); !outside.isEmpty())
                faults << outside;
        }
        // Guards against a run in which few or no children were found or shown, where an empty
        // fault list would pass without checking anything.
        QVERIFY(checked >= 4);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
        // The window holds all its frames.
        for (QGroupBox *frame : window.findChildren<QGroupBox *>())
            if (frame->isVisible())
                QVERIFY2(window.rect().contains(frame->geometry()),
                         qPrintable(frame->objectName()));
    }

    // Where the text fits, the design's positions stand (at 100 %: a measure of
    // 15 twips is one pixel).
    void designPositionsKept() {
        MainWindow window;
        window.selectConnection(ConnectionMode::Cloud);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // At 100 %, 1440 twips come to 1440 / 15 = 96 pixels and 585 twips to 39 pixels.
        QCOMPARE(window.findChild<QLineEdit *>("txtSerial")->geometry(),
                 QRect(twips(1440), twips(585), twips(2805), twips(285)));
        QCOMPARE(window.findChild<QLineEdit *>("txtPath_1")->pos(),
                 QPoint(twips(1440), twips(585)));
        QCOMPARE(window.findChild<QGroupBox *>("fraPin")->pos(), QPoint(twips(90), twips(3600)));
        QCOMPARE(window.findChild<QRadioButton *>("optSoort_1")->pos(),
                 QPoint(twips(270), twips(855)));
    }
};

// QTEST_MAIN builds a QApplication, which the widgets need.
QTEST_MAIN(TestLayout)
#include "tst_layout.moc"
