#include "app/UrlCommand.h"

#include "core/Error.h"

#include <limits>

namespace tolvane {

QString commandText(const QStringList &arguments) {
    // mid(1) skips the program's own name; a list holding only that name gives an empty text.
    return arguments.mid(1).join(QLatin1Char(' '));
}

UrlCommand parseCommand(const QString &commandText) {
    QString rest = commandText;
    // Removes every occurrence anywhere in the text. "tolvane:/pin/1/2" thus becomes "pin/1/2",
    // which has no leading "/" and so gives None.
    rest.remove(QStringLiteral("tolvane:/"), Qt::CaseInsensitive);
    UrlCommand command;
    if (rest.startsWith(QStringLiteral("/pin")))
        command.kind = UrlCommand::Kind::Pin;
    else if (rest.startsWith(QStringLiteral("/etos")))
        command.kind = UrlCommand::Kind::Etos;
    else
        return command;
    // Elements are filled only for a known kind; None returns with an empty list.
    command.elements = rest.split(QLatin1Char('/'));
    return command;
}

bool namesUnknownCommand(const QString &commandText) {
    return commandText.trimmed().startsWith(QStringLiteral("tolvane:"), Qt::CaseInsensitive) &&
           parseCommand(commandText).kind == UrlCommand::Kind::None;
}

static const QString &element(const UrlCommand &command, qsizetype index) {
    if (index >= command.elements.size())
        throw Error(QStringLiteral("Onvolledige opdracht: onderdeel %1 ontbreekt").arg(index));
    return command.elements[index];
}

namespace {

// An element as the cashier may see it: quoted, control characters escaped, and
// cut short when it is long.
QString shown(const QString &element) {
    QString text;
    for (const QChar c : element) {
        // A tab becomes \x09: two lowercase hex digits, padded with '0'.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            text += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            text += c;
    }
    // Cut after 40 characters of the escaped text, so an escape may be split at the cut.
    if (text.size() > 40)
        text = text.left(40) + QStringLiteral("...");
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

// The id as a plain whole number; otherwise what is wrong with it.
QString readPlainId(const QString &text, qint32 *id) {
    // The scan accepts only an optional leading '-' followed by at least one digit. This refuses
    // "", "-", "+5", " 5" and "5e2" before toLongLong could read any of them.
    const qsizetype digitsFrom = text.startsWith(QLatin1Char('-')) ? 1 : 0;
    bool digits = text.size() > digitsFrom;
    for (qsizetype i = digitsFrom; i < text.size(); ++i)
        digits = digits && text[i] >= QLatin1Char('0') && text[i] <= QLatin1Char('9');
    if (!digits)
        return QStringLiteral("het transactienummer %1 is geen geheel getal").arg(shown(text));
    bool ok = false;
    // Read into 64 bits so the 32-bit range can be checked. "2147483648" reads as that value, is
    // above the maximum and gets the range message, as does a digit string too long for 64 bits.
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < std::numeric_limits<qint32>::min() ||
        value > std::numeric_limits<qint32>::max())
        return QStringLiteral("het transactienummer %1 ligt buiten het bereik van %2 tot en met %3")
            .arg(shown(text))
            .arg(std::numeric_limits<qint32>::min())
            .arg(std::numeric_limits<qint32>::max());
    *id = static_cast<qint32>(value);
    return {};
}

} // namespace

PinArguments pinArguments(const UrlCommand &command) {
    PinArguments arguments;
    QStringList problems;
    if (command.elements.size() <= 2) {
        problems << QStringLiteral("het transactienummer ontbreekt");
    } else {
        qint32 id = 0;
        const QString wrong = readPlainId(command.elements[2], &id);
        if (wrong.isEmpty())
            arguments.id = id;
        else
            problems << wrong;
    }
    // Both elements are checked independently, so one message may name two problems joined by ";
    // ". A readable id is kept even when the amount fails.
    if (command.elements.size() <= 3) {
        problems << QStringLiteral("het bedrag ontbreekt");
    } else {
        Currency amount;
        if (readPlainAmount(command.elements[3], &amount))
            arguments.amount = amount;
        else
            problems << QStringLiteral("het bedrag %1 is geen gewoon getal (cijfers met hoogstens "
                                       "een punt en vier decimalen, zoals 35.50)")
                            .arg(shown(command.elements[3]));
    }
    arguments.problem = problems.join(QStringLiteral("; "));
    return arguments;
}

QString refusedPinMessage(const PinArguments &arguments) {
    QString text = QStringLiteral("De betaalopdracht wordt niet uitgevoerd: %1. Er is niets "
                                  "afgerekend.")
                       .arg(arguments.problem);
    // An id read with a bad amount, such as 1047 with "35,50", adds the sentence that the service
    // gets -1 for transaction 1047.
    if (arguments.id)
        text += QStringLiteral(" De dienst krijgt voor transactie %1 de uitkomst -1 (niets "
                               "betaald).")
                    .arg(*arguments.id);
    return text;
}

QString etosChassis(const UrlCommand &command) {
    return element(command, 2);
}

} // namespace tolvane
