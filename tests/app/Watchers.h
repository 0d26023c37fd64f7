#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <functional>

// Records every message box the program shows and closes it with its OK button,
// as a user would.
class BoxWatcher : public QObject {
public:
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QStringList buttons;
    };
    QList<Box> boxes;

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

private:
    void poll() {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(widget);
            if (!box || !box->isVisible() || m_seen.contains(box))
                continue;
            m_seen << box;
            Box seen{box->windowTitle(), box->text(), box->icon(), {}};
            for (QAbstractButton *button : box->buttons())
                seen.buttons << button->text();
            boxes << seen;
            QPointer<QMessageBox> target(box);
            QTimer::singleShot(0, box, [target] {
                if (target && !target->buttons().isEmpty())
                    target->buttons().first()->click();
            });
        }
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
