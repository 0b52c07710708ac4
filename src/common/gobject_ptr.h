#pragma once

#include <glib-object.h>

#include <utility>

// One owned reference to a GObject (a GTK widget, a WebKit request, a libsecret item), let go
// when the owner ends. Move-only, so that a reference has exactly one owner. A floating
// reference (what a GTK widget constructor gives) is sunk when it is kept, so that what this
// holds is always a full reference of its own. Reference counting is atomic, so the pointer
// itself may be used on any thread; the object it holds keeps its own thread rule (GTK and
// WebKit objects are touched and let go only on the GUI thread).
namespace tamri {

template <class T> class GObjectPtr {
public:
    GObjectPtr() = default;

    // Takes over a reference that the caller holds (what a constructor or a "_new" or "_sync"
    // function returns); a floating one is sunk.
    [[nodiscard]] static GObjectPtr adopt(T* object) {
        if (object != nullptr && g_object_is_floating(object)) {
            g_object_ref_sink(object);
        }
        return GObjectPtr(object);
    }

    // Takes a reference of its own to an object the caller keeps holding.
    [[nodiscard]] static GObjectPtr ref(T* object) {
        if (object != nullptr) {
            g_object_ref_sink(object);
        }
        return GObjectPtr(object);
    }

    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    GObjectPtr(GObjectPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        if (this != &other) {
            reset();
            m_object = std::exchange(other.m_object, nullptr);
        }
        return *this;
    }
    ~GObjectPtr() { reset(); }

    T* get() const noexcept { return m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }

    // Hands the reference to the caller, who then lets it go (or adopts it again).
    [[nodiscard]] T* release() noexcept { return std::exchange(m_object, nullptr); }

    // Lets the reference go; the pointer is then empty.
    void reset() noexcept {
        if (T* object = std::exchange(m_object, nullptr); object != nullptr) {
            g_object_unref(object);
        }
    }

private:
    explicit GObjectPtr(T* object) noexcept : m_object(object) {}

    T* m_object = nullptr;
};

} // namespace tamri
