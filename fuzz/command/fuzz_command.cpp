// Feeds the command grammar arbitrary command lines. The input is UTF-8; every
// line feed separates two arguments, as the browser may pass the address split
// at spaces. What the start-up relies on: a command is a payment or a catalogue
// request only when the text says so, its elements put back together give the
// text without the scheme, a payment's elements are either plain numbers that say
// exactly what is charged or the command is refused with a reason, and a
// catalogue request's chassis is read or fails with a tolvane::Error that the
// start-up reports.

#include "app/UrlCommand.h"
#include "core/Error.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString input = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString text = commandText(QStringList{QStringLiteral("tolvane")} + input.split('\n'));
    if (text != QString(input).replace(QLatin1Char('\n'), QLatin1Char(' ')))
        std::abort();

    const UrlCommand command = parseCommand(text);
    QString rest = text;
    rest.remove(QStringLiteral("tolvane:/"), Qt::CaseInsensitive);
    switch (command.kind) {
    case UrlCommand::Kind::None:
        if (!command.elements.isEmpty() || rest.startsWith(QStringLiteral("/pin")) ||
            rest.startsWith(QStringLiteral("/etos")))
            std::abort();
        return 0;
    case UrlCommand::Kind::Pin:
        if (!rest.startsWith(QStringLiteral("/pin")))
            std::abort();
        break;
    case UrlCommand::Kind::Etos:
        if (!rest.startsWith(QStringLiteral("/etos")) || rest.startsWith(QStringLiteral("/pin")))
            std::abort();
        break;
    }
    if (command.elements.size() < 2 || !command.elements[0].isEmpty() ||
        command.elements.join(QLatin1Char('/')) != rest)
        std::abort();

    if (command.kind == UrlCommand::Kind::Pin) {
        // A payment is usable exactly when both its elements are plain numbers, and
        // then they say what they are; an unusable one says why and never throws.
        const PinArguments arguments = pinArguments(command);
        if (arguments.usable() != arguments.problem.isEmpty())
            std::abort();
        if (arguments.usable()) {
            if (command.elements[2] != QString::number(*arguments.id) &&
                command.elements[2] != QStringLiteral("-0") &&
                !command.elements[2].startsWith(QLatin1Char('0')) &&
                !command.elements[2].startsWith(QStringLiteral("-0")))
                std::abort();
            Currency back;
            if (!readPlainAmount(command.elements[3], &back) || back != *arguments.amount)
                std::abort();
            (void)arguments.amount->toPlainText2();
        } else {
            (void)refusedPinMessage(arguments);
        }
        if (command.elements.size() < 4 && arguments.usable())
            std::abort();
        return 0;
    }
    // The chassis conversion throws tolvane::Error or nothing; anything else would
    // end the program instead of showing a box.
    bool failed = false;
    try {
        if (etosChassis(command) != command.elements[2])
            std::abort();
    } catch (const Error &) {
        failed = true;
    }
    if (failed != (command.elements.size() < 3))
        std::abort();
    return 0;
}
