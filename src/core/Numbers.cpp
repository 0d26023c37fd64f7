#include "core/Numbers.h"

#include "core/Error.h"

#include <cmath>
#include <limits>

namespace tolvane {

// Form feed and vertical tab are not blanks here.
static bool isBlank(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') ||
           c == QLatin1Char('\r');
}

double leadingNumber(const QString &text) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && isBlank(text[i]))
        ++i;
    QByteArray number;
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-')))
        number += text[i++].toLatin1();
    bool digits = false;
    // Only ASCII digits count, because QChar::isDigit also accepts other scripts' digits, which
    // toLatin1 could not carry into the buffer.
    while (i < n && text[i].isDigit() && text[i].unicode() < 128) {
        number += text[i++].toLatin1();
        digits = true;
    }
    // A point with no digits on either side leaves digits false, so "." or "-." gives 0.
    if (i < n && text[i] == QLatin1Char('.')) {
        number += '.';
        ++i;
        while (i < n && text[i].unicode() < 128 && text[i].isDigit()) {
            number += text[i++].toLatin1();
            digits = true;
        }
    }
    // This check comes before the exponent, so "e5" gives 0 instead of being read.
    if (!digits)
        return 0.0;
    // An exponent only counts when at least one digit follows it.
    if (i < n && (text[i] == QLatin1Char('e') || text[i] == QLatin1Char('E'))) {
        qsizetype j = i + 1;
        QByteArray exponent = "e";
        if (j < n && (text[j] == QLatin1Char('+') || text[j] == QLatin1Char('-')))
            exponent += text[j++].toLatin1();
        bool expDigits = false;
        while (j < n && text[j].unicode() < 128 && text[j].isDigit()) {
            exponent += text[j++].toLatin1();
            expDigits = true;
        }
        if (expDigits)
            number += exponent;
    }
    bool ok = false;
    const double value = number.toDouble(&ok);
    // A huge exponent such as "1e999" makes the parse fail or give infinity, and both cases become
    // Overflow.
    if (!ok || !std::isfinite(value))
        throw Error(QStringLiteral("Overflow"));
    return value;
}

// The distance to the floor is exact in double. For 2.5 the floor is 2, the difference is 0.5 and
// 2 is even, so the result is 2. For -2.5 the floor is -3 and fmod(-3, 2) is -1, so the result is
// -2.
static double roundHalfEven(double value) {
    const double floor = std::floor(value);
    const double diff = value - floor;
    if (diff > 0.5)
        return floor + 1.0;
    if (diff < 0.5)
        return floor;
    return std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1.0;
}

qint32 toInt32HalfEven(double value) {
    // NaN fails every comparison in roundHalfEven and comes back as NaN, which the isfinite test
    // rejects.
    const double rounded = roundHalfEven(value);
    if (!std::isfinite(rounded) || rounded < std::numeric_limits<qint32>::min() ||
        rounded > std::numeric_limits<qint32>::max())
        throw Error(QStringLiteral("Overflow"));
    return static_cast<qint32>(rounded);
}

Currency Currency::fromDouble(double value) {
    // The value is scaled before rounding: 2.5 becomes 25000 units, and about 1.23456 becomes
    // 12345.6, which rounds to 12346.
    const double scaled = roundHalfEven(value * 10000.0);
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (!std::isfinite(scaled) || scaled >= 9223372036854775808.0 ||
        scaled < -9223372036854775808.0)
        throw Error(QStringLiteral("Overflow"));
    return Currency(static_cast<qint64>(scaled));
}

static QString currencyDigits(qint64 units, const QString &point, bool twoDecimals) {
    const bool negative = units < 0;
    // Work in unsigned so that the most negative value has a magnitude too.
    const quint64 magnitude =
        negative ? 0 - static_cast<quint64>(units) : static_cast<quint64>(units);
    QString text = QString::number(magnitude / 10000);
    // The fraction is padded to four digits, so 5 units reads as "0005" and the amount becomes
    // 0.0005, not 0.5.
    QString fraction = QStringLiteral("%1").arg(magnitude % 10000, 4, 10, QLatin1Char('0'));
    if (twoDecimals) {
        // Trailing zeros are stripped only down to two digits: 355000 units gives fraction "5000",
        // which becomes "50" and then "35.50".
        while (fraction.size() > 2 && fraction.endsWith(QLatin1Char('0')))
            fraction.chop(1);
    } else {
        // A zero fraction strips to empty and no point is written: 250000 units gives "25".
        while (!fraction.isEmpty() && fraction.endsWith(QLatin1Char('0')))
            fraction.chop(1);
    }
    if (!fraction.isEmpty())
        text += point + fraction;
    // The sign is added after formatting, so -5000 units gives "-0.5". Zero is never negative and
    // gets no sign.
    return negative ? QLatin1Char('-') + text : text;
}

QString Currency::toText(const QLocale &locale) const {
    return currencyDigits(m_units, locale.decimalPoint(), false);
}

QString Currency::toPlainText2() const {
    return currencyDigits(m_units, QStringLiteral("."), true);
}

bool readPlainAmount(const QString &text, Currency *amount) {
    qsizetype i = 0;
    // A leading "+" is not accepted, and a lone "-" fails below because no digit follows it.
    const bool negative = text.startsWith(QLatin1Char('-'));
    if (negative)
        ++i;
    const auto isDigit = [&](qsizetype at) {
        return at < text.size() && text[at] >= QLatin1Char('0') && text[at] <= QLatin1Char('9');
    };
    // Whole part: at most 14 digits beyond leading zeros, well inside the range.
    quint64 whole = 0;
    int significant = 0;
    const qsizetype wholeStart = i;
    for (; isDigit(i); ++i) {
        whole = whole * 10 + quint64(text[i].unicode() - '0');
        // Counting starts at the first nonzero digit, so "000123" counts 3. Fourteen digits times
        // 10000, plus four decimals, stays below 2^63.
        if (whole > 0 && ++significant > 14)
            return false;
    }
    // At least one digit must come before the point, so ".5" is rejected.
    if (i == wholeStart)
        return false;
    quint64 fraction = 0;
    int decimals = 0;
    if (i < text.size() && text[i] == QLatin1Char('.')) {
        ++i;
        for (; isDigit(i); ++i) {
            if (++decimals > 4)
                return false;
            fraction = fraction * 10 + quint64(text[i].unicode() - '0');
        }
        // A point with no decimals, as in "5.", is rejected.
        if (decimals == 0)
            return false;
    }
    if (i != text.size())
        return false;
    // The fraction is scaled to four places: "1.5" has fraction 5, which becomes 5000, giving
    // 15000 units.
    for (int d = decimals; d < 4; ++d)
        fraction *= 10;
    const qint64 units = qint64(whole * 10000 + fraction);
    *amount = Currency::fromUnits(negative ? -units : units);
    return true;
}

QString numberText(double value, const QLocale &locale) {
    // Whole values under 1e15 are printed through qint64, which fits in that range. This also
    // turns -0.0 into "0".
    if (std::isfinite(value) && std::fabs(value) < 1e15 && value == std::trunc(value))
        return QString::number(static_cast<qint64>(value));
    // This keeps 15 significant digits, and 'g' may choose an exponent form: 1e-5 gives "1e-05",
    // and 1.5e-5 gives "1,5e-05" under a comma locale.
    QString text = QString::number(value, 'g', 15);
    text.replace(QLatin1Char('.'), locale.decimalPoint());
    return text;
}

} // namespace tolvane
