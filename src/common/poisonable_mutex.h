#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace tamri {

// A mutex over a value that marks itself poisoned for the rest of the process when an
// exception unwinds through a held guard, so that later users can apply their policy
// (fail, read the default, or skip the write). C++ mutexes have no such mark of their own.
// Any thread may lock it; a guard must be released on the thread that took it.
template <class T> class PoisonableMutex {
public:
    PoisonableMutex() = default;
    explicit PoisonableMutex(T value) : m_value(std::move(value)) {}
    PoisonableMutex(const PoisonableMutex&) = delete;
    PoisonableMutex& operator=(const PoisonableMutex&) = delete;

    class Guard {
    public:
        explicit Guard(PoisonableMutex& owner)
            : m_owner(&owner), m_lock(owner.m_mutex), m_exceptions(std::uncaught_exceptions()) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard(Guard&&) = default;
        ~Guard() {
            if (m_owner != nullptr && m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions) {
                m_owner->m_poisoned.store(true);
            }
        }

        // Whether the lock was poisoned before or while this guard held it.
        bool poisoned() const { return m_owner->m_poisoned.load(); }
        T& operator*() { return m_owner->m_value; }
        T* operator->() { return &m_owner->m_value; }

    private:
        PoisonableMutex* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions;
    };

    Guard lock() { return Guard(*this); }
    bool is_poisoned() const { return m_poisoned.load(); }

    // Test hook: marks the lock as if a holder had failed abnormally.
    void poison_for_test() { m_poisoned.store(true); }

private:
    std::mutex m_mutex;
    T m_value{};
    std::atomic<bool> m_poisoned{false};
};

} // namespace tamri
