/*
 * Keeps each message the reporter would present, text and icon at the same index of two lists,
 * until clear() empties both.
 */
#pragma once

#include "core/Reporter.h"

#include <QList>
#include <QStringList>

// Records what the user would have been shown.
class TestReporter : public tolvane::Reporter {
public:
    QStringList texts;
    QList<tolvane::MessageIcon> icons;

    void clear() {
        texts.clear();
        icons.clear();
    }

protected:
    void present(const QString &text, tolvane::MessageIcon icon) override {
        texts << text;
        icons << icon;
    }
};
