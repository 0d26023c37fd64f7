#include "app/UrlCommand.h"

#include "core/Error.h"

namespace tolvane {

QString commandText(const QStringList &arguments) {
    return arguments.mid(1).join(QLatin1Char(' '));
}

UrlCommand parseCommand(const QString &commandText) {
    QString rest = commandText;
    rest.remove(QStringLiteral("tolvane:/"), Qt::CaseInsensitive);
    UrlCommand command;
    if (rest.startsWith(QStringLiteral("/pin")))
        command.kind = UrlCommand::Kind::Pin;
    else if (rest.startsWith(QStringLiteral("/etos")))
        command.kind = UrlCommand::Kind::Etos;
    else
        return command;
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

PinArguments pinArguments(const UrlCommand &command) {
    const QString &id = element(command, 2);
    const QString &amount = element(command, 3);
    return {toInt32HalfEven(leadingNumber(id)), Currency::fromDouble(leadingNumber(amount))};
}

QString etosChassis(const UrlCommand &command) {
    return element(command, 2);
}

} // namespace tolvane
