// An undecorated window's move and resize with the pointer; GUI thread only (window_drag.h).
#include "viewhost/window_drag.h"

#include <optional>

namespace viewhost {

namespace {

// Presses this close to the border of an undecorated, resizable window resize it.
constexpr int k_resize_margin = 5;

// Each side counts within k_resize_margin pixels of it, and corners are tested before sides so
// they win: with width 800, x 796 is right (796 >= 795), and with y 2 also top, giving NORTH_EAST.
std::optional<GdkWindowEdge> edge_at(double x, double y, int width, int height) {
    const bool left = x < k_resize_margin;
    const bool right = x >= width - k_resize_margin;
    const bool top = y < k_resize_margin;
    const bool bottom = y >= height - k_resize_margin;
    if (top && left) {
        return GDK_WINDOW_EDGE_NORTH_WEST;
    }
    if (top && right) {
        return GDK_WINDOW_EDGE_NORTH_EAST;
    }
    if (bottom && left) {
        return GDK_WINDOW_EDGE_SOUTH_WEST;
    }
    if (bottom && right) {
        return GDK_WINDOW_EDGE_SOUTH_EAST;
    }
    if (top) {
        return GDK_WINDOW_EDGE_NORTH;
    }
    if (bottom) {
        return GDK_WINDOW_EDGE_SOUTH;
    }
    if (left) {
        return GDK_WINDOW_EDGE_WEST;
    }
    if (right) {
        return GDK_WINDOW_EDGE_EAST;
    }
    return std::nullopt;
}

} // namespace

WindowDrag::WindowDrag(GtkWindow* window, WebKitWebView* view, const WindowConfig& config)
    : m_window(window), m_view(view), m_decorated(config.decorations), m_resizable(config.resizable),
      m_maximizable(config.maximizable) {
    // Both handlers get this object as data, so the destructor disconnects every handler carrying
    // it from the view.
    g_signal_connect(view, "button-press-event", G_CALLBACK(&WindowDrag::on_button_press), this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(&WindowDrag::on_button_release), this);
}

WindowDrag::~WindowDrag() {
    g_signal_handlers_disconnect_by_data(m_view, this);
}

// Answers true for the two window commands even when they do nothing, and false for any other
// command.
bool WindowDrag::run_command(std::string_view command) {
    if (command == "window:startDragging") {
        // A click that is already over must not start a move that then follows the pointer.
        if (m_press.valid && !m_press.released) {
            gtk_window_begin_move_drag(m_window, static_cast<gint>(m_press.button), m_press.x_root,
                                       m_press.y_root, m_press.time);
        }
        return true;
    }
    if (command == "window:dragToggleMaximize") {
        // Toggling needs both flags, so a fixed-size window never maximizes from a drag region.
        if (m_maximizable && m_resizable) {
            if (gtk_window_is_maximized(m_window)) {
                gtk_window_unmaximize(m_window);
            } else {
                gtk_window_maximize(m_window);
            }
        }
        return true;
    }
    return false;
}

gboolean WindowDrag::on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<WindowDrag*>(data);
    // Only the primary button is recorded or resizes; other buttons pass on to the view.
    if (event->button != 1) {
        return FALSE;
    }
    // Recorded before the resize checks, with released cleared, so a later startDragging can move
    // the window from this press even when no resize starts.
    self->m_press = Press{
        true,       false, event->button, static_cast<int>(event->x_root), static_cast<int>(event->y_root),
        event->time};
    // Double and triple clicks, decorated, fixed-size and maximized windows start no resize; FALSE
    // lets the page get the press.
    if (event->type != GDK_BUTTON_PRESS || self->m_decorated || !self->m_resizable ||
        gtk_window_is_maximized(self->m_window)) {
        return FALSE;
    }
    // An undecorated window has no frame to grab: its outermost pixels resize it.
    const auto edge = edge_at(event->x, event->y, gtk_widget_get_allocated_width(widget),
                              gtk_widget_get_allocated_height(widget));
    if (!edge) {
        return FALSE;
    }
    gtk_window_begin_resize_drag(self->m_window, *edge, static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                 event->time);
    // TRUE keeps the press from the page once a resize drag has begun.
    return TRUE;
}

gboolean WindowDrag::on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<WindowDrag*>(data);
    // A release of the recorded button ends that press, so a startDragging that arrives afterwards
    // no longer moves the window.
    if (event->button == self->m_press.button) {
        self->m_press.released = true;
    }
    return FALSE;
}

} // namespace viewhost
