/*
 * Builds the article listener over a service client of its own, and starts it.
 */
#include "app/ListenerWork.h"

#include "core/Labels.h"

namespace tolvane {

// Members are initialized in declaration order, so m_setup is filled before the other two read it.
ListenerWork::ListenerWork(Setup setup)
    : m_setup(std::move(setup)), m_cloud(m_setup.cloud),
      m_listener(*m_setup.reporter, m_setup.settings, m_setup.advanced, m_cloud) {}

void ListenerWork::start() {
    guarded(*m_setup.reporter, labels::FormLoad, [&] { m_listener.start(); });
}

} // namespace tolvane
