// Feeds the command grammar arbitrary command lines. The input is UTF-8; every
// line feed separates two arguments, as the browser may pass the address split
// at spaces. What the start-up relies on: a command is a payment or a catalogue
// request only when the text says so, its elements put back together give the
// text without the scheme, and reading the elements either gives values or fails
// with a tolvane::Error that the start-up reports.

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

    // The conversions throw tolvane::Error or nothing; anything else would end
    // the program instead of showing a box.
    bool failed = false;
    try {
        if (command.kind == UrlCommand::Kind::Pin) {
            const PinArguments arguments = pinArguments(command);
            (void)arguments.amount.toPlainText2();
        } else if (etosChassis(command) != command.elements[2]) {
            std::abort();
        }
    } catch (const Error &) {
        failed = true;
    }
    const qsizetype needed = command.kind == UrlCommand::Kind::Pin ? 4 : 3;
    if (command.elements.size() < needed && !failed)
        std::abort();
    if (command.kind == UrlCommand::Kind::Etos && failed && command.elements.size() >= needed)
        std::abort();
    return 0;
}
