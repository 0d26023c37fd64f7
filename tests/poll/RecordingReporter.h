/*
 * Test reporter that appends each presented message to a public list, so tests can compare
 * messages or count those holding a given part.
 */
#pragma once

#include "core/Reporter.h"

#include <QStringList>

// Keeps every message instead of showing it.
class RecordingReporter : public tolvane::Reporter {
public:
    QStringList texts;

    // Case-sensitive match; a message holding the part several times still counts once.
    int countContaining(const QString &part) const {
        int n = 0;
        for (const QString &text : texts)
            n += text.contains(part) ? 1 : 0;
        return n;
    }

protected:
    void present(const QString &text, tolvane::MessageIcon) override { texts << text; }
};
