#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

#include "common/gobject_ptr.h"
#include "viewhost/manifest.h"

// Serves the application's own pages: a WebKit context for each window's view (it goes with
// the view, and with it WebKit's processes, so a window closed to the tray leaves none behind;
// every context keeps the page's storage in the same folders), the custom scheme answering from
// the embedded files with their content types and the content security policy (which lets the
// page reach the bridge and nothing else it did not allow), the navigation policy, and the user
// content (the page script) of each view. Requests under the bridge path go to the bridge
// handler. GUI thread only.
namespace viewhost {

// The origin of the application's own pages.
inline constexpr const char* k_page_scheme = "tamri";
inline constexpr const char* k_page_origin = "tamri://localhost";

struct PageHostOptions {
    std::filesystem::path website_data_dir;  // page storage that outlives a restart
    std::filesystem::path website_cache_dir; // the web view's caches
    // Test builds only: origins ("http://127.0.0.1:PORT") that views may navigate to besides
    // the application's own. Pages there still get neither the page script nor the bridge.
    std::vector<std::string> extra_navigation_origins;
    // Appended to the first page address of each window (test builds pass parameters).
    std::string start_query;
    // Test builds only: a script run in every own page once its document is parsed (the
    // end-to-end runs read where the page's controls are from its console lines).
    std::string test_script;
    bool developer_extras = false;
    bool console_to_stdout = false;
};

class PageHost {
public:
    PageHost(const AppContext& context, PageHostOptions options);
    PageHost(const PageHost&) = delete;
    PageHost& operator=(const PageHost&) = delete;
    ~PageHost();

    // A new context for one view, serving the own pages.
    tamri::GObjectPtr<WebKitWebContext> new_web_context();
    const AppContext& app_context() const { return m_app; }
    const PageHostOptions& options() const { return m_options; }

    // "tamri://localhost/index.html" for the window page "index.html".
    std::string page_address(const std::string& window_page) const;

    // Whether an address belongs to the application's own pages.
    static bool is_own_page(std::string_view uri);
    // Own pages, and in test builds the extra origins.
    bool navigation_allowed(std::string_view uri) const;

    // A new user content manager carrying the page script (own pages, top frame only).
    tamri::GObjectPtr<WebKitUserContentManager> new_user_content();
    // The settings of every view (shared).
    WebKitSettings* settings() const { return m_settings.get(); }

    // The secret the page script sends with every bridge request.
    const std::string& bridge_token() const { return m_bridge_token; }
    // Receives every request under the bridge path, with the rest of its path; it must
    // finish the request, at once or later on the GUI thread.
    using BridgeHandler = std::function<void(WebKitURISchemeRequest* request, std::string_view rest)>;
    void set_bridge_handler(BridgeHandler handler) { m_bridge_handler = std::move(handler); }

private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    void serve(WebKitURISchemeRequest* request);

    const AppContext& m_app;
    PageHostOptions m_options;
    std::string m_bridge_token;
    std::string m_policy; // the application's policy, with the bridge added to connect-src
    BridgeHandler m_bridge_handler;
    tamri::GObjectPtr<WebKitSettings> m_settings;
    // User scripts are reference-counted boxes, not objects.
    struct UserScriptUnref {
        void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
    };
    std::unique_ptr<WebKitUserScript, UserScriptUnref> m_script;
    std::unique_ptr<WebKitUserScript, UserScriptUnref> m_test_script;
};

// Answers a scheme request with a body, its type, and the content security policy unless
// `policy` is empty.
void respond_to_request(WebKitURISchemeRequest* request, int status, const char* reason,
                        const char* mime_type, std::string body, const std::string& policy);

// `policy` with `source` allowed for connections: added to connect-src (in place of 'none'),
// or to a connect-src copied from default-src; a policy with neither restricts nothing and
// stays as it is.
std::string with_connect_source(std::string_view policy, std::string_view source);

// The origin part ("scheme://host[:port]") of an address, lower-case scheme and host.
std::string origin_of(std::string_view uri);

} // namespace viewhost
