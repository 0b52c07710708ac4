#pragma once

#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "viewhost/manifest.h"

// Moving and resizing a window with the pointer, for undecorated windows that have no frame to
// grab: a primary press on the outermost pixels of a resizable window's view resizes the
// window, and the page's "window:startDragging" moves it with the press the user still holds
// (the page asks a moment after the press, from its drag region). GUI thread only.
namespace viewhost {

class WindowDrag {
public:
    // Watches the presses on `view`, the content of `window`; both must outlive this object.
    WindowDrag(GtkWindow* window, WebKitWebView* view, const WindowConfig& config);
    WindowDrag(const WindowDrag&) = delete;
    WindowDrag& operator=(const WindowDrag&) = delete;
    ~WindowDrag();

    // Runs the page's command when it is one of the window's own: "window:startDragging" or
    // "window:dragToggleMaximize" (a double click on the drag region). Gives false for any
    // other command.
    bool run_command(std::string_view command);

private:
    // The last primary press on the view, for a move that the page asks for a moment later.
    struct Press {
        bool valid = false;
        bool released = false;
        guint button = 0;
        int x_root = 0;
        int y_root = 0;
        guint32 time = 0;
    };

    static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self);
    static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer self);

    GtkWindow* m_window;
    WebKitWebView* m_view;
    bool m_decorated;
    bool m_resizable;
    bool m_maximizable;
    Press m_press;
};

} // namespace viewhost
