#include "card/ReaderWatcher.h"

#include "card/ReaderList.h"
#include "core/Logging.h"

#include <QDeadlineTimer>
#include <QThread>
#include <chrono>

namespace tolvane {

namespace {

constexpr quint32 kReaderListRoom = 4096;

// The bits of a reader state that say whether a card is there and the reader works.
constexpr quint32 kCardAndReader = pcsc::kStateUnknown | pcsc::kStateUnavailable |
                                   pcsc::kStateEmpty | pcsc::kStatePresent | pcsc::kStateMute;

} // namespace

bool readerStateMatters(quint32 before, quint32 after) {
    return ((before ^ after) & kCardAndReader) != 0 || (before >> 16) != (after >> 16);
}

QList<pcsc::ReaderState> statesToWatch(const QList<QByteArray> &readers,
                                       const QList<pcsc::ReaderState> &before) {
    QList<pcsc::ReaderState> states;
    pcsc::ReaderState list{QByteArray(pcsc::kPnpNotification)};
    if (!before.isEmpty() && before.first().reader == list.reader)
        list.currentState = before.first().currentState;
    states << list;
    for (const QByteArray &reader : readers) {
        pcsc::ReaderState state{reader};
        for (const pcsc::ReaderState &known : before)
            if (known.reader == reader)
                state.currentState = known.currentState;
        states << state;
    }
    return states;
}

ReaderWatcher::ReaderWatcher(std::function<void()> changed) : m_changed(std::move(changed)) {}

ReaderWatcher::~ReaderWatcher() {
    stop();
}

void ReaderWatcher::start() {
    if (m_thread)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = false;
    }
    m_thread.reset(QThread::create([this] { run(); }));
    m_thread->setObjectName(QStringLiteral("tolvane-readers"));
    m_thread->start();
}

bool ReaderWatcher::isRunning() const {
    return m_thread && m_thread->isRunning();
}

void ReaderWatcher::stop() {
    if (!m_thread)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // The thread may be on its way into the wait when the first cancel comes, which
    // then cancels nothing: cancel until it has ended.
    const QDeadlineTimer deadline(kStopWaitMs);
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_context != 0)
                pcsc::cancel(m_context);
        }
        if (m_thread->wait(20))
            break;
        if (deadline.hasExpired()) {
            // Stuck in the platform: leave the thread to the end of the process
            // rather than end the program on a running thread.
            qCWarning(lcCard) << "the reader watch did not end";
            (void)m_thread.release();
            return;
        }
    }
    m_thread.reset();
}

bool ReaderWatcher::stopping() {
    std::lock_guard lock(m_mutex);
    return m_stopping;
}

bool ReaderWatcher::pause(int ms) {
    std::unique_lock lock(m_mutex);
    return !m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping; });
}

void ReaderWatcher::setContext(pcsc::ScHandle context) {
    std::lock_guard lock(m_mutex);
    m_context = context;
}

QList<pcsc::ReaderState> ReaderWatcher::listStates(pcsc::ScHandle context,
                                                   const QList<pcsc::ReaderState> &before) {
    QByteArray list;
    listDefaultReaders(context, kReaderListRoom, &list);
    return statesToWatch(splitReaderList(list.constData(), list.size()), before);
}

void ReaderWatcher::run() {
    pcsc::ScHandle context = 0;
    QList<pcsc::ReaderState> states;
    bool relist = true;
    while (!stopping()) {
        if (context == 0) {
            if (pcsc::establishContext(pcsc::kScopeUser, &context) != 0) {
                context = 0;
                if (!pause(kRetryMs))
                    break;
                continue;
            }
            setContext(context);
            if (stopping())
                break;
            qCDebug(lcCard) << "watching the readers";
            states.clear();
            relist = true;
            m_changed(); // the service is there (again): the link may need renewing
        }
        if (relist) {
            states = listStates(context, states);
            relist = false;
        }

        const qint32 result = pcsc::getStatusChange(context, pcsc::kInfinite, states);
        if (stopping())
            break;
        if (result == 0) {
            bool anyChanged = false;
            bool matters = false;
            for (qsizetype i = 0; i < states.size(); ++i) {
                pcsc::ReaderState &state = states[i];
                if (!(state.eventState & pcsc::kStateChanged))
                    continue;
                anyChanged = true;
                const quint32 now = state.eventState & ~pcsc::kStateChanged;
                if (i == 0) {
                    relist = true; // a reader was attached or taken away
                    matters = true;
                } else if (readerStateMatters(state.currentState, now)) {
                    matters = true;
                }
                state.currentState = now;
            }
            if (matters) {
                qCDebug(lcCard) << "reader news";
                m_changed();
            }
            // A platform that answers at once without news is not asked again at once.
            if (!anyChanged && !pause(kRetryMs))
                break;
        } else if (result == pcsc::kTimeout || result == pcsc::kCancelled) {
            continue;
        } else if (result == pcsc::kNoReadersAvailable || result == pcsc::kUnknownReader) {
            // The readers changed under the watch (their states say so on the next
            // round): look at the list again.
            relist = true;
            if (!pause(kRetryMs))
                break;
        } else {
            // The service stopped or restarted: a new context once it is there.
            qCDebug(lcCard).noquote() << "reader watch lost the service:"
                                      << QStringLiteral("0x%1").arg(static_cast<quint32>(result), 8,
                                                                    16, QLatin1Char('0'));
            setContext(0);
            pcsc::releaseContext(context);
            context = 0;
            m_changed();
            if (!pause(kRetryMs))
                break;
        }
    }
    if (context != 0) {
        setContext(0);
        pcsc::releaseContext(context);
    }
}

} // namespace tolvane
