/*
 * Tracks one window, labelled main, as boolean flags guarded by a single mutex. Every operation
 * that takes a label goes through change. For any other label, or once the window is closed,
 * change returns "window not found"; otherwise it runs the given step under the lock. close clears
 * all flags. create_main_window reopens a closed window hidden, not minimized and not maximized.
 */
#include "tools/ipc-cli/headless_window.h"

namespace tamri {

namespace {
constexpr const char* k_main_label = "main";
}

std::expected<void, std::string> HeadlessWindow::change(const std::string& label,
                                                        const std::function<void()>& step) {
    // The step runs with the lock held, so its flag reads and writes are serialized with exists
    // and visible.
    std::lock_guard lock(m_mutex);
    if (label != k_main_label || !m_exists) {
        return std::unexpected("window not found");
    }
    step();
    return {};
}

// flag refers to a member and is read inside the locked step, not when the call begins.
std::expected<bool, std::string> HeadlessWindow::state_of(const std::string& label, const bool& flag) {
    bool answer = false;
    auto done = change(label, [&] { answer = flag; });
    if (!done) {
        return std::unexpected(done.error());
    }
    return answer;
}

bool HeadlessWindow::exists(const std::string& label) {
    std::lock_guard lock(m_mutex);
    return label == k_main_label && m_exists;
}

std::expected<void, std::string> HeadlessWindow::minimize(const std::string& label) {
    return change(label, [this] { m_minimized = true; });
}

std::expected<bool, std::string> HeadlessWindow::is_minimized(const std::string& label) {
    return state_of(label, m_minimized);
}

std::expected<void, std::string> HeadlessWindow::unminimize(const std::string& label) {
    return change(label, [this] { m_minimized = false; });
}

std::expected<bool, std::string> HeadlessWindow::is_maximized(const std::string& label) {
    return state_of(label, m_maximized);
}

std::expected<void, std::string> HeadlessWindow::maximize(const std::string& label) {
    return change(label, [this] { m_maximized = true; });
}

std::expected<void, std::string> HeadlessWindow::unmaximize(const std::string& label) {
    return change(label, [this] { m_maximized = false; });
}

std::expected<void, std::string> HeadlessWindow::show(const std::string& label) {
    return change(label, [this] { m_visible = true; });
}

std::expected<void, std::string> HeadlessWindow::focus(const std::string& label) {
    // Nothing changes, but an unknown label or a closed window still yields the error.
    return change(label, [] {});
}

std::expected<void, std::string> HeadlessWindow::close(const std::string& label) {
    return change(label, [this] {
        m_exists = false;
        m_visible = false;
        m_minimized = false;
        m_maximized = false;
    });
}

std::expected<void, std::string> HeadlessWindow::create_main_window() {
    std::lock_guard lock(m_mutex);
    // Calling this while the window exists keeps its current flags.
    if (!m_exists) {
        m_exists = true;
        m_visible = false;
        m_minimized = false;
        m_maximized = false;
    }
    return {};
}

bool HeadlessWindow::visible() {
    std::lock_guard lock(m_mutex);
    // A closed window is never reported as visible.
    return m_exists && m_visible;
}

} // namespace tamri
