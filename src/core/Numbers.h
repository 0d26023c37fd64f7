#pragma once

#include <QLocale>
#include <QString>
#include <QtGlobal>

namespace tolvane {

// The leading decimal number of a text: leading blanks (spaces, tabs, line feeds)
// are skipped, then an optional sign, digits with "." as the only decimal point
// and an optional exponent are read; reading stops at the first character that
// cannot continue the number. A text without a leading number gives 0.
// "35.50" gives 35.5, "35,50" gives 35, "abc" gives 0.
double leadingNumber(const QString &text);

// Rounds to a whole number, a half going to the even neighbour (12.5 -> 12,
// 13.5 -> 14). Throws tolvane::Error("Overflow") outside the 32-bit range.
qint32 toInt32HalfEven(double value);

// A currency value: signed 64-bit fixed point with four decimal places.
class Currency {
public:
    constexpr Currency() = default;
    static constexpr Currency fromUnits(qint64 units) { return Currency(units); }
    static constexpr Currency fromWhole(qint64 whole) { return Currency(whole * 10000); }
    // Rounds half to even at the fourth decimal; throws tolvane::Error("Overflow")
    // outside the currency range.
    static Currency fromDouble(double value);

    constexpr qint64 units() const { return m_units; } // ten-thousandths
    double toDouble() const { return static_cast<double>(m_units) / 10000.0; }

    // As a currency value converts to text: a minus sign for negative values, no
    // thousands separator, the locale's decimal separator, at most four decimals,
    // no trailing zeros ("-2", "25", "12,5" under Dutch settings).
    QString toText(const QLocale &locale) const;
    // The same with "." as the decimal point and always two decimals ("35.50").
    QString toPlainText2() const;

    friend constexpr bool operator==(Currency, Currency) = default;

private:
    constexpr explicit Currency(qint64 units) : m_units(units) {}
    qint64 m_units = 0;
};

// A plain amount: an optional "-", digits, and optionally "." with one to four
// decimals; nothing else, not even blanks. Read exactly, without rounding. False
// for any other text and for more than 14 whole digits.
bool readPlainAmount(const QString &text, Currency *amount);

// A number written back as plain decimal text: no leading zeros, no trailing zeros
// after the decimal point, the locale's decimal separator when a fraction remains.
QString numberText(double value, const QLocale &locale);

} // namespace tolvane
