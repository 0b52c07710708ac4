#include "viewhost/application.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>

#include "common/logging.h"
#include "common/startup_marks.h"
#include "common/tasks.h"
#include "viewhost/appearance.h"
#include "viewhost/main_thread.h"

namespace viewhost {

namespace {

// What the application does when its display is lost; Xlib's handler has no user data.
std::function<void()>* g_display_lost = nullptr;

// Xlib calls this when the connection to the X server breaks, and ends the process itself if it
// returns. GDK's own handler ends the process at once, which would leave the VPN running: ours
// runs the quit work first. The display is dead, so nothing here may touch GTK.
int on_display_connection_lost(Display* display) {
    static std::atomic_flag entered = ATOMIC_FLAG_INIT;
    if (!entered.test_and_set()) {
        tamri::core_logger()->warn("[app] The display {} went away; quitting",
                                   display != nullptr ? DisplayString(display) : "(unknown)");
        if (g_display_lost != nullptr && *g_display_lost) {
            try {
                (*g_display_lost)();
            } catch (const std::exception& e) {
                tamri::core_logger()->error("[app] the quit after the display went away failed: {}",
                                            e.what());
            } catch (...) {
                tamri::core_logger()->error("[app] the quit after the display went away failed");
            }
        }
        tamri::flush_logs();
    }
    std::fflush(stdout);
    std::_Exit(1);
}

} // namespace

bool show_error_message(const std::string& title, const std::string& text) {
    if (gdk_display_get_default() == nullptr) {
        return false;
    }
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    (void)gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return true;
}

Application::Application(const std::string& identifier) {
    install_main_dispatcher();
    g_set_prgname(identifier.c_str());
    m_gtk = gtk_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(m_gtk, "startup", G_CALLBACK(&Application::on_startup), this);
    g_signal_connect(m_gtk, "activate", G_CALLBACK(&Application::on_activate), this);
}

std::expected<void, std::string> Application::build(AppContext context, PageHostOptions options) {
    // A display that is still starting (a session that starts us early, a loaded machine)
    // can refuse the first connection: try a few times before giving up.
    constexpr int k_display_attempts = 10;
    for (int attempt = 1; !gtk_init_check(nullptr, nullptr); ++attempt) {
        const char* display = g_getenv("DISPLAY");
        const std::string name = display != nullptr ? display : "(none)";
        if (attempt == k_display_attempts) {
            return std::unexpected("cannot open the display " + name);
        }
        tamri::core_logger()->warn("[app] The display {} did not answer; trying again", name);
        g_usleep(250 * 1000);
    }
    tamri::startup_mark("gtk-init");
    watch_display_connection();
    m_context = std::move(context);
    m_page_options = std::move(options);
    g_set_application_name(m_context.config.product_name.c_str());
    // The installed icon of the icon theme, named like the application; a build that is not
    // installed has none and its windows simply carry no icon.
    gtk_window_set_default_icon_name(m_context.config.identifier.c_str());
    return {};
}

void Application::watch_display_connection() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        return;
    }
    g_display_lost = &m_display_lost;
    // Replaces the handler that GDK installed when it opened the display.
    XSetIOErrorHandler(&on_display_connection_lost);
}

int Application::run(std::function<bool(const ExitRequest&)> exit_handler) {
    m_exit_handler = std::move(exit_handler);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(signal_number, &Application::on_signal, this);
    }
    // Only the program name: a second start hands nothing over but the wish to be shown.
    char program[] = "tamri-desktop";
    char* arguments[] = {program, nullptr};
    const int status = g_application_run(G_APPLICATION(m_gtk), 1, arguments);
    // A second instance hands over and never starts up here.
    if (!started()) {
        return status;
    }
    return status != 0 ? status : m_exit_code;
}

void Application::exit(int code) {
    if (!on_main_thread()) {
        tamri::post_to_main([this, code] { exit(code); });
        return;
    }
    request_exit(ExitRequest{code, false});
}

void Application::emit(const std::string& event, const std::string& payload_json) {
    tamri::post_to_main([this, event, payload_json] {
        if (m_windows) {
            m_windows->emit(event, payload_json);
        }
    });
}

void Application::request_exit(const ExitRequest& request) {
    if (m_exiting) {
        return;
    }
    bool prevent = false;
    if (m_exit_handler) {
        try {
            prevent = m_exit_handler(request);
        } catch (const std::exception& e) {
            tamri::core_logger()->error("[app] the exit handler failed: {}", e.what());
        }
    }
    if (prevent) {
        return;
    }
    m_exiting = true;
    m_exit_code = request.code;
    g_application_quit(G_APPLICATION(m_gtk));
}

void Application::on_startup(GApplication* application, gpointer data) {
    auto* self = static_cast<Application*>(data);
    tamri::startup_mark("registered");
    if (self->m_primary) {
        try {
            self->m_primary();
        } catch (const std::exception& e) {
            tamri::core_logger()->error("[app] the primary-instance hook failed: {}", e.what());
        }
    }
    // Windows come and go (closed to the tray); the application ends only when asked.
    g_application_hold(application);
    follow_desktop_color_scheme();
    self->m_pages = std::make_unique<PageHost>(self->m_context, self->m_page_options);
    self->m_windows = std::make_unique<WindowManager>(self->m_gtk, *self->m_pages);
    self->m_windows->set_window_listener([self](const std::string& label, WindowEvent event) {
        if (self->m_window_listener) {
            self->m_window_listener(label, event);
        }
    });
    self->m_windows->set_close_guard(self->m_close_guard);
    self->m_windows->set_command_handler(self->m_command_handler);
    self->m_windows->set_last_window_listener([self] { self->request_exit(ExitRequest{0, true}); });
    self->m_tray.set_menu_listener([self](const std::string& id) {
        if (self->m_menu_listener) {
            self->m_menu_listener(id);
        }
    });
    for (const WindowConfig& config : self->m_context.config.windows) {
        if (auto created = self->m_windows->create(config); !created) {
            tamri::core_logger()->error("[window] Failed to create window {}: {}", config.label,
                                        created.error());
        }
    }
    if (self->m_setup) {
        try {
            self->m_setup();
        } catch (const std::exception& e) {
            tamri::core_logger()->error("[app] the setup hook failed: {}", e.what());
        }
    }
    tamri::startup_mark("setup-done");
}

void Application::on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<Application*>(data);
    // The first activation is this process's own start; every later one is another start
    // of the program that handed over to this instance.
    if (!self->m_activated) {
        self->m_activated = true;
        return;
    }
    if (self->m_second_instance) {
        try {
            self->m_second_instance();
        } catch (const std::exception& e) {
            tamri::core_logger()->error("[app] the second-start callback failed: {}", e.what());
        }
    }
}

gboolean Application::on_signal(gpointer data) {
    auto* self = static_cast<Application*>(data);
    if (self->m_termination) {
        self->m_termination();
    } else {
        self->exit(0);
    }
    return G_SOURCE_CONTINUE;
}

} // namespace viewhost
