// A bare WebKitGTK window showing a page folder, for the window benchmark: the floor of this
// stack. It serves the folder through a custom scheme straight from the disk and shows the
// window once the page has loaded. SIGUSR1 closes it to its tray icon (the client's kind of
// icon, with a menu of the client's shape): the window, its web view and its own web context
// go, the process stays with the icon. It writes the same start-up marks as the client; a page
// it shows adds the mark "page-NAME" by fetching /mark/NAME.
//
//   bare-webkit-window PAGE_FOLDER [TRAY_ICON_PICTURE]
#include <malloc.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "common/startup_marks.h"
#include "viewhost/tray.h"

namespace {

std::string g_root;
GtkWidget* g_window = nullptr;

const char* content_type(const std::string& path) {
    const auto ends = [&](const char* suffix) {
        const std::string s(suffix);
        return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
    };
    if (ends(".html")) {
        return "text/html; charset=utf-8";
    }
    if (ends(".js")) {
        return "text/javascript; charset=utf-8";
    }
    if (ends(".css")) {
        return "text/css; charset=utf-8";
    }
    if (ends(".svg")) {
        return "image/svg+xml";
    }
    if (ends(".woff2")) {
        return "font/woff2";
    }
    if (ends(".png")) {
        return "image/png";
    }
    return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    tamri::startup_mark("first-byte");
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path == "/") {
        path = "/index.html";
    }
    // A page shown for a benchmark tells it that it reached a state by asking for /mark/NAME.
    if (constexpr std::string_view mark = "/mark/"; path.starts_with(mark)) {
        tamri::startup_mark(("page-" + path.substr(mark.size())).c_str());
        path = "/index.html";
    }
    std::ifstream in(g_root + path, std::ios::binary);
    if (!in || path.find("..") != std::string::npos) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    auto* body = new std::string(bytes.str());
    GBytes* data = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_content_type(response, content_type(path));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type(path));
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
    if (event == WEBKIT_LOAD_FINISHED) {
        tamri::startup_mark("load-finished");
        gtk_widget_show_all(GTK_WIDGET(window));
    }
}

gboolean close_to_tray(gpointer) {
    if (g_window != nullptr) {
        gtk_widget_destroy(g_window);
        g_window = nullptr;
        // As the client does once its window has gone.
        g_idle_add_full(
            G_PRIORITY_LOW,
            [](gpointer) -> gboolean {
                malloc_trim(0);
                return G_SOURCE_REMOVE;
            },
            nullptr, nullptr);
    }
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        g_printerr("usage: bare-webkit-window PAGE_FOLDER [TRAY_ICON_PICTURE]\n");
        return 2;
    }
    tamri::startup_mark("main");
    g_root = argv[1];
    // As the client does: a display that is busy can refuse the first connection.
    for (int attempt = 1; !gtk_init_check(&argc, &argv); ++attempt) {
        if (attempt == 10) {
            g_printerr("bare-webkit-window: cannot open the display\n");
            return 1;
        }
        g_usleep(250 * 1000);
    }
    tamri::startup_mark("gtk-init");
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tamri bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 720);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    // The view holds the context from here on; it goes with the view.
    g_object_unref(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    tamri::startup_mark("web-view-created");
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         tamri::startup_mark("shown");
                         return FALSE;
                     }),
                     nullptr);
    g_window = window;
    g_unix_signal_add(SIGUSR1, close_to_tray, nullptr);
    viewhost::TrayRegistry tray;
    if (argc == 3) {
        using tamri::MenuEntry;
        const std::vector<MenuEntry> menu{
            MenuEntry::item("toggle", "Enable VPN"),
            MenuEntry::submenu("Smart", true,
                               {MenuEntry::check_item("smart", "Smart", true, true),
                                MenuEntry::check_item("global", "Global", true, false)}),
            MenuEntry::item("node", "No selected node", false),
            MenuEntry::separator(),
            MenuEntry::item("open", "Open window"),
            MenuEntry::item("quit", "Quit App")};
        if (auto created = tray.create({"bare-tray", argv[2], "Tamri bare", menu}); !created) {
            g_printerr("bare-webkit-window: %s\n", created.error().c_str());
        }
    }
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
    gtk_main();
    return 0;
}
