#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "viewhost/page_host.h"

// The pages' one way into the application, and the part of the host that keeps other pages out:
// the requests under the bridge path of the own scheme, "invoke/<command>" (the argument object
// as its body) and "events" (a request the page keeps waiting, answered with the events sent
// meanwhile). A request is answered only when it comes from the view of one of our windows,
// that view shows a page of the application's own origin, it is a POST and it carries the
// page script's token; a command then runs only when the manifest allows it for that window.
// Events reach a page only as the answer to its own request, so nothing is ever evaluated in a
// page. GUI thread only, except a CommandReply.
namespace viewhost {

// The result of a page command: the reply's JSON text, or a rejection with its message.
struct CommandOutcome {
    bool rejected = false;
    std::string text;
};

// Answers one page command; callable once, from any thread.
using CommandReply = std::function<void(CommandOutcome)>;

// Handles a command of a page (its name and its argument object as JSON text); gives false
// when it does not know the command, which is then rejected.
using CommandHandler = std::function<bool(const std::string& window_label, std::string_view command,
                                          std::string_view arguments, CommandReply reply)>;

// Runs a command that a window answers itself (its move and resize); gives false when the
// command is not one of them.
using WindowCommand = std::function<bool(const std::string& window_label, std::string_view command)>;

class BridgeEndpoint {
public:
    // Takes the bridge requests of `pages`' scheme until it ends.
    BridgeEndpoint(PageHost& pages, WindowCommand window_command);
    BridgeEndpoint(const BridgeEndpoint&) = delete;
    BridgeEndpoint& operator=(const BridgeEndpoint&) = delete;
    ~BridgeEndpoint();

    void set_command_handler(CommandHandler handler) { m_command_handler = std::move(handler); }

    // The view of the window `label`, whose own pages may call from now on; it must outlive
    // its detach().
    void attach(WebKitWebView* view, const std::string& label);
    // Forgets a view; its waiting events request gets an empty answer.
    void detach(WebKitWebView* view);

    // Sends an event to every attached view that shows an own page.
    void emit(const std::string& event, const std::string& payload_json);

private:
    struct Page;

    Page* find(WebKitWebView* view) const;
    void handle_request(WebKitURISchemeRequest* request, std::string_view rest);
    void handle_command(Page& page, WebKitURISchemeRequest* request, const std::string& command,
                        const std::string& arguments);
    static void deliver_events(Page& page);
    static void end_events_request(Page& page);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer page);

    PageHost& m_pages;
    WindowCommand m_window_command;
    CommandHandler m_command_handler;
    // By window label, so that events go out in the same order every time.
    std::map<std::string, std::unique_ptr<Page>> m_attached;
};

} // namespace viewhost
