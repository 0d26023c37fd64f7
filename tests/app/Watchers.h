#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <functional>

// Records every message box the program shows and closes it with its OK button,
// as a user would: at once, or after holdMs, or (holdMs < 0) only when told to
// by closeAll().
class BoxWatcher : public QObject {
public:
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QStringList buttons;
    };
    QList<Box> boxes;
    int holdMs = 0;
    // The most boxes that were open at one moment.
    int mostOpenAtOnce = 0;
    // Called just before a box is closed.
    std::function<void(const Box &)> beforeClose;

    BoxWatcher() {
        m_timer.setInterval(20);
        connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
        m_timer.start();
    }
    QStringList texts() const {
        QStringList result;
        for (const Box &box : boxes)
            result << box.text;
        return result;
    }

    // The boxes open now.
    int openBoxes() const {
        int open = 0;
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox *>(widget) && widget->isVisible())
                ++open;
        return open;
    }

    // Closes every box that is open now, the way holdMs would.
    void closeAll() {
        for (qsizetype i = 0; i < m_seen.size(); ++i)
            if (m_seen[i] && m_seen[i]->isVisible())
                QTimer::singleShot(0, m_seen[i], [this, i] { close(i); });
    }

private:
    void poll() {
        mostOpenAtOnce = std::max(mostOpenAtOnce, openBoxes());
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(widget);
            if (!box || !box->isVisible() || m_seen.contains(box))
                continue;
            m_seen << box;
            Box seen{box->windowTitle(), box->text(), box->icon(), {}};
            for (QAbstractButton *button : box->buttons())
                seen.buttons << button->text();
            boxes << seen;
            const qsizetype index = m_seen.size() - 1;
            if (holdMs >= 0)
                QTimer::singleShot(holdMs, box, [this, index] { close(index); });
        }
    }
    void close(qsizetype index) {
        QMessageBox *box = m_seen.value(index);
        if (!box || !box->isVisible() || box->buttons().isEmpty())
            return;
        if (beforeClose)
            beforeClose(boxes.at(index));
        box->buttons().first()->click();
    }
    QTimer m_timer;
    QList<QPointer<QMessageBox>> m_seen;
};

// Answers the next folder dialog: records its title and starting folder, then
// chooses a folder (or cancels when the answer is empty).
class DialogAnswer : public QObject {
public:
    QString title;
    QString startDirectory;
    bool seen = false;

    explicit DialogAnswer(QString answer) : m_answer(std::move(answer)) {
        m_timer.setInterval(20);
        connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
        m_timer.start();
    }

private:
    void poll() {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible() || seen)
            return;
        seen = true;
        title = dialog->windowTitle();
        startDirectory = dialog->directory().absolutePath();
        QPointer<QFileDialog> target(dialog);
        const QString answer = m_answer;
        QTimer::singleShot(50, dialog, [target, answer] {
            if (!target)
                return;
            if (answer.isEmpty()) {
                target->reject();
                return;
            }
            // Into the folder, then "Choose", as a user does.
            target->setDirectory(answer);
            static_cast<QDialog *>(target.data())->accept();
        });
    }
    QString m_answer;
    QTimer m_timer;
};
