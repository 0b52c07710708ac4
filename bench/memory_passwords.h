#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/secret_store.h"

// A password store in memory for the benchmarks, which run without a keyring. Thread-safe.
namespace tamri::bench_support {

class MemoryPasswords final : public PasswordStore {
public:
    Result<std::optional<std::string>> load_password() override {
        std::lock_guard lock(m_mutex);
        return m_password;
    }
    VoidResult store_password(std::string_view password) override {
        std::lock_guard lock(m_mutex);
        m_password = std::string(password);
        return {};
    }
    VoidResult clear_password() override {
        std::lock_guard lock(m_mutex);
        m_password.reset();
        return {};
    }

private:
    std::mutex m_mutex;
    std::optional<std::string> m_password;
};

} // namespace tamri::bench_support
