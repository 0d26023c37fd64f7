#pragma once
// What every benchmark program needs to report: the median of its runs, and a
// failure that ends it with one line on standard error.
#include <QList>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tolvane::bench {

// The median of the values; 0 when there are none.
inline double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Prints "program: why" and ends the benchmark with status 1.
[[noreturn]] inline void fail(const char *program, const QString &why) {
    std::fprintf(stderr, "%s: %s\n", program, qPrintable(why));
    std::exit(1);
}

} // namespace tolvane::bench
