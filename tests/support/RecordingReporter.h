#pragma once

#include "core/Reporter.h"

#include <QList>
#include <QStringList>

// Keeps every message, with its icon, instead of showing it: what the user would
// have been shown.
class RecordingReporter : public tolvane::Reporter {
public:
    QStringList texts;
    QList<tolvane::MessageIcon> icons;

    void clear() {
        texts.clear();
        icons.clear();
    }

    // How many messages contain `part`.
    int countContaining(const QString &part) const {
        int n = 0;
        for (const QString &text : texts)
            n += text.contains(part) ? 1 : 0;
        return n;
    }

protected:
    void present(const QString &text, tolvane::MessageIcon icon) override {
        texts << text;
        icons << icon;
    }
};
