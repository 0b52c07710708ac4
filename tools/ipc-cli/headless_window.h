#pragma once

#include <functional>
#include <mutex>

#include "lib/kernel/app.h"

namespace tamri {

// A window without a display for the headless bridge driver, which the core's tests use too:
// it keeps the state a real main window would have (exists, visible, minimized, maximized) and
// starts hidden. Any thread: a mutex guards that state.
class HeadlessWindow final : public WindowHost {
public:
    bool exists(const std::string& label) override;
    std::expected<void, std::string> minimize(const std::string& label) override;
    std::expected<bool, std::string> is_minimized(const std::string& label) override;
    std::expected<void, std::string> unminimize(const std::string& label) override;
    std::expected<bool, std::string> is_maximized(const std::string& label) override;
    std::expected<void, std::string> maximize(const std::string& label) override;
    std::expected<void, std::string> unmaximize(const std::string& label) override;
    std::expected<void, std::string> show(const std::string& label) override;
    std::expected<void, std::string> focus(const std::string& label) override;
    std::expected<void, std::string> close(const std::string& label) override;
    std::expected<void, std::string> create_main_window() override;
    // Whether the window exists and has been shown.
    bool visible();

private:
    std::expected<void, std::string> change(const std::string& label, const std::function<void()>& step);
    // One of the flags below, read under the mutex.
    std::expected<bool, std::string> state_of(const std::string& label, const bool& flag);

    std::mutex m_mutex;
    bool m_exists = true;
    bool m_visible = false;
    bool m_minimized = false;
    bool m_maximized = false;
};

} // namespace tamri
