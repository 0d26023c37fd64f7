#pragma once

#include "pin/OpiExchange.h"

#include <QString>

namespace tolvane {

// A serial device in raw mode (8 data bits, no parity, 115200 baud), opened for
// one payment. Anything already waiting on the line is dropped when it opens.
// Handing over a message must finish within the write time-out; receiving waits
// until the bytes arrive or the line hangs up (the device goes away, or the other
// end of a pseudo-terminal closes).
class SerialLine : public opi::Channel {
public:
    SerialLine(const QString &device, int writeTimeoutMs);
    ~SerialLine() override;
    SerialLine(const SerialLine &) = delete;
    SerialLine &operator=(const SerialLine &) = delete;

    void send(const QByteArray &bytes) override;
    QByteArray receive(qsizetype size) override;

private:
    QString m_device;
    int m_writeTimeoutMs;
    int m_fd = -1;
};

} // namespace tolvane
