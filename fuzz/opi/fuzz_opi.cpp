// Feeds the payment protocol's reading arbitrary messages from a terminal. What a
// payment relies on: reading a message gives its parts or fails with a
// tolvane::Error; an amount is read exactly or refused; and the answer to any
// device request echoes its ids and has one Output for every requested output,
// and reads back as such.

#include "core/Error.h"
#include "pin/OpiMessages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray xml =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    opi::Message message;
    try {
        message = opi::parse(xml);
    } catch (const Error &) {
        return 0;
    }
    if (message.kind.isEmpty())
        std::abort();
    if (message.response.totalAmount) {
        try {
            const Currency amount = opi::parseAmount(*message.response.totalAmount);
            Currency back;
            if (!readPlainAmount(amount.toPlainText2(), &back) || back != amount)
                std::abort();
        } catch (const Error &) {
        }
    }
    if (message.kind != QLatin1String("DeviceRequest"))
        return 0;

    const opi::DeviceRequest &request = message.device;
    QList<opi::OutputResult> outputs;
    for (const opi::DeviceOutput &output : request.outputs)
        outputs << opi::OutputResult{output.target, QStringLiteral("Success")};
    std::optional<opi::InputResult> input;
    if (request.input)
        input = opi::InputResult{request.input->target, QStringLiteral("Success"), true};
    const QByteArray answer =
        opi::deviceResponse(request, QStringLiteral("Success"), outputs, input, {});
    opi::Message echoed;
    try {
        echoed = opi::parse(answer);
    } catch (const Error &) {
        std::abort(); // the program's own answer must always be XML
    }
    if (echoed.kind != QLatin1String("DeviceResponse") ||
        echoed.device.requestId != request.requestId ||
        echoed.device.requestType != request.requestType ||
        echoed.device.sequenceId != request.sequenceId ||
        echoed.device.terminalId != request.terminalId || echoed.device.popId != request.popId ||
        echoed.response.overallResult != QLatin1String("Success") ||
        echoed.device.outputs.size() != request.outputs.size())
        std::abort();
    for (qsizetype i = 0; i < outputs.size(); ++i)
        if (echoed.device.outputs[i].target != request.outputs[i].target)
            std::abort();
    return 0;
}
