#pragma once

#include "core/Settings.h"

#include <QMutex>
#include <memory>

namespace tolvane {

// The settings as the window holds them, for every thread: the user-interface
// thread puts each edit in, any thread takes a copy out. Both go through the one
// mutex, m_mutex; nothing else is shared.
class SettingsCell {
public:
    void put(const Settings &settings) {
        QMutexLocker lock(&m_mutex);
        m_settings = settings;
    }
    Settings copy() const {
        QMutexLocker lock(&m_mutex);
        return m_settings;
    }

    // A source that keeps the cell alive for as long as the source lives, so that
    // work which outlives the window still reads settings that exist.
    static SettingsSource sourceOf(std::shared_ptr<const SettingsCell> cell) {
        return [cell = std::move(cell)] { return cell->copy(); };
    }

private:
    mutable QMutex m_mutex;
    Settings m_settings;
};

} // namespace tolvane
