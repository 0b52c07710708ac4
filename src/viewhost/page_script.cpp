#include "viewhost/page_script.h"

#include <string>

namespace viewhost {

namespace {

// Injected at document start into the top frame of the application's own pages only. It
// captures what it needs before any page script runs, so a page cannot swap it, and keeps
// event listeners in the page.
//
// The bridge is plain requests to the page's own origin under /__bridge/, each carrying this
// process's bridge token, which only this script knows: "invoke/COMMAND" posts the argument
// object's JSON text and is answered with the reply's JSON text (any other status rejects,
// the body is the message); "events" waits until the host has events for this page and is
// answered with them, [[name, payload JSON text], ...], in the order they were sent, and is
// then asked again at once. No JavaScript value ever crosses into the host process.
//
// window.__VIEWHOST_INTERNALS__ (frozen, not configurable):
//   invoke(command, args)          -> Promise of the command's reply (parsed JSON)
//   transformCallback(fn, once)    -> numeric callback id (registerCallback is the same)
//   unregisterCallback(id)
//   listen(event, callbackId)      -> Promise of an event id; the callback (an id, or a function
//                                     registered on the spot) receives {event, id, payload}
//   unregisterListener(event, eventId), unlisten(event, eventId) -> Promise
//
// Dragging: a primary-button press inside an element marked data-viewhost-drag-region (and
// not on a control inside it) asks the host to start moving the window; a double press
// toggles maximize.
constexpr const char* k_script = R"js((function () {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, '__VIEWHOST_INTERNALS__')) {
    return;
  }
  var nativeFetch = window.fetch.bind(window);
  var bridge = '@BRIDGE@';
  var token = '@TOKEN@';
  var callbacks = new Map();
  var listeners = new Map();
  var nextCallbackId = 1;
  var nextEventId = 1;

  function toError(failure) {
    if (failure instanceof Error) {
      return failure;
    }
    return new Error(failure && failure.message ? String(failure.message) : String(failure));
  }

  function send(path, body) {
    return nativeFetch(bridge + path, {
      method: 'POST',
      body: body,
      cache: 'no-store',
      headers: { '@HEADER@': token }
    }).then(function (response) {
      return response.text().then(function (text) {
        if (!response.ok) {
          throw new Error(text);
        }
        return text;
      });
    });
  }

  function post(command, text) {
    return send('invoke/' + encodeURIComponent(command), text);
  }

  function invoke(command, args) {
    if (typeof command !== 'string') {
      return Promise.reject(new TypeError('command must be a string'));
    }
    var text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (failure) {
      return Promise.reject(toError(failure));
    }
    return post(command, text).then(
      function (reply) {
        return JSON.parse(reply);
      },
      function (failure) {
        throw toError(failure);
      });
  }

  function transformCallback(callback, once) {
    if (typeof callback !== 'function') {
      throw new TypeError('callback must be a function');
    }
    var id = nextCallbackId++;
    callbacks.set(id, { callback: callback, once: once === true });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function listen(event, callbackId) {
    if (typeof event !== 'string' || event === '') {
      return Promise.reject(new TypeError('event must be a non-empty string'));
    }
    if (typeof callbackId === 'function') {
      callbackId = transformCallback(callbackId);
    }
    if (!callbacks.has(callbackId)) {
      return Promise.reject(new Error('unknown callback ' + String(callbackId)));
    }
    var eventId = nextEventId++;
    var forEvent = listeners.get(event);
    if (!forEvent) {
      forEvent = new Map();
      listeners.set(event, forEvent);
    }
    forEvent.set(eventId, callbackId);
    return Promise.resolve(eventId);
  }

  function unregisterListener(event, eventId) {
    var forEvent = listeners.get(event);
    if (!forEvent) {
      return;
    }
    forEvent.delete(eventId);
    if (forEvent.size === 0) {
      listeners.delete(event);
    }
  }

  function unlisten(event, eventId) {
    unregisterListener(event, eventId);
    return Promise.resolve();
  }

  function emit(event, payload) {
    var forEvent = listeners.get(event);
    if (!forEvent) {
      return;
    }
    Array.from(forEvent.entries()).forEach(function (entry) {
      var record = callbacks.get(entry[1]);
      if (!record) {
        return;
      }
      if (record.once) {
        callbacks.delete(entry[1]);
      }
      try {
        record.callback({ event: event, id: entry[0], payload: payload });
      } catch (failure) {
        console.error('[viewhost] a listener of ' + event + ' failed', failure);
      }
    });
  }

  // One request always waits for the host's events; a failed one (the host busy ending the
  // window, a page on its way out) is asked again a little later, never in a tight loop.
  var retryDelay = 0;
  function poll() {
    send('events', '').then(function (text) {
      retryDelay = 0;
      var batch = JSON.parse(text);
      batch.forEach(function (entry) {
        var payload;
        try {
          payload = JSON.parse(entry[1]);
        } catch (failure) {
          console.error('[viewhost] an unreadable payload of ' + entry[0], failure);
          return;
        }
        emit(entry[0], payload);
      });
      poll();
    }).catch(function () {
      retryDelay = Math.min(retryDelay === 0 ? 100 : retryDelay * 2, 2000);
      setTimeout(poll, retryDelay);
    });
  }
  poll();

  var controls = 'button, a, input, select, textarea, label, summary, [contenteditable], [data-viewhost-no-drag]';
  document.addEventListener('mousedown', function (event) {
    if (event.button !== 0 || !(event.target instanceof Element)) {
      return;
    }
    var region = event.target.closest('[data-viewhost-drag-region]');
    if (!region) {
      return;
    }
    var control = event.target.closest(controls);
    if (control && region.contains(control)) {
      return;
    }
    var command = event.detail === 2 ? 'window:dragToggleMaximize' : event.detail === 1 ? 'window:startDragging' : '';
    if (command) {
      event.preventDefault();
      post(command, '{}').catch(function () {});
    }
  }, true);

  Object.defineProperty(window, '__VIEWHOST_INTERNALS__', {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      registerCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      listen: listen,
      unlisten: unlisten,
      unregisterListener: unregisterListener
    }),
    writable: false,
    enumerable: false,
    configurable: false
  });
})();
)js";

void replace_all(std::string& text, std::string_view marker, std::string_view value) {
    for (std::size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + value.size())) {
        text.replace(at, marker.size(), value);
    }
}

} // namespace

std::string page_script(std::string_view page_origin, std::string_view bridge_token) {
    std::string script(k_script);
    replace_all(script, "@BRIDGE@", std::string(page_origin) + k_bridge_path);
    replace_all(script, "@HEADER@", k_bridge_token_header);
    replace_all(script, "@TOKEN@", bridge_token);
    return script;
}

} // namespace viewhost
