#include "app/Command.h"

#include "core/Error.h"

namespace tolvane {

QString commandText(const QStringList &arguments) {
    return arguments.mid(1).join(QLatin1Char(' '));
}

Command parseCommand(const QString &commandText) {
    QString rest = commandText;
    rest.remove(QStringLiteral("tolvane:/"), Qt::CaseInsensitive);
    Command command;
    if (rest.startsWith(QStringLiteral("/pin")))
        command.kind = Command::Kind::Pin;
    else if (rest.startsWith(QStringLiteral("/etos")))
        command.kind = Command::Kind::Etos;
    else
        return command;
    command.elements = rest.split(QLatin1Char('/'));
    return command;
}

static const QString &element(const Command &command, qsizetype index) {
    if (index >= command.elements.size())
        throw Error(QStringLiteral("Onvolledige opdracht: onderdeel %1 ontbreekt").arg(index));
    return command.elements[index];
}

PinArguments pinArguments(const Command &command) {
    const QString &id = element(command, 2);
    const QString &amount = element(command, 3);
    return {toInt32HalfEven(leadingNumber(id)), Currency::fromDouble(leadingNumber(amount))};
}

QString etosChassis(const Command &command) {
    return element(command, 2);
}

} // namespace tolvane
