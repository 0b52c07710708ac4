#pragma once

#include <functional>

#include "lib/kernel/app.h"

// A close of the main window that lets its page finish first. The page shows changes that it
// has not saved yet (the settings screen saves when it is left), so before the window goes the
// page hears "window:onCloseRequested", saves, and asks for the close itself ("window:close").
// A page that does not ask in time does not keep the window: the follow-up runs without it.
namespace tamri {

inline constexpr const char* k_close_requested_event = "window:onCloseRequested";

// What a request that finds another one waiting does with that one's follow-up.
enum class WaitingFollowUp { keep, replace };

// GUI thread. Tells the page of "main" that its window is about to go; `then` runs once on the
// GUI thread when the page has asked for the close, or when `state.page_close.limit` has passed.
// While a request waits, a new one sends nothing again and keeps or replaces the waiting
// follow-up. Gives false, dropping `then`, when there is no window to ask or no task to time the
// wait: the caller goes on at once.
bool ask_page_to_close(App& app, std::function<void(PageCloseAnswer)> then, WaitingFollowUp waiting);

// Any thread: the page asked for its window's close; a waiting follow-up is queued for the GUI
// thread, behind the close itself.
void page_close_answered(App& app);

} // namespace tamri
