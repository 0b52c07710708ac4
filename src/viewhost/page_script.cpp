#include "viewhost/page_script.h"

namespace viewhost {

// Injected at document start into the top frame of the application's own pages only. It
// captures the message handler before any page script runs, so a page cannot swap it, and
// keeps event listeners in the page: the host sends every event to every own page and this
// object hands it to the callbacks listening for its name.
//
// window.__VIEWHOST_INTERNALS__ (frozen, not configurable):
//   invoke(command, args)          -> Promise of the command's reply (parsed JSON)
//   transformCallback(fn, once)    -> numeric callback id (registerCallback is the same)
//   unregisterCallback(id)
//   listen(event, callbackId)      -> Promise of an event id; the callback (an id, or a function
//                                     registered on the spot) receives {event, id, payload}
//   unregisterListener(event, eventId), unlisten(event, eventId) -> Promise
//   __emit(event, payload)         -> used by the host only
//
// Dragging: a primary-button press inside an element marked data-viewhost-drag-region (and
// not on a control inside it) asks the host to start moving the window; a double press
// toggles maximize.
const char* const k_page_script = R"js((function () {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, '__VIEWHOST_INTERNALS__')) {
    return;
  }
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.viewhost;
  if (!channel || typeof channel.postMessage !== 'function') {
    return;
  }
  var post = channel.postMessage.bind(channel);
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
    return post([command, text]).then(
      function (reply) {
        return typeof reply === 'string' ? JSON.parse(reply) : reply;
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
      post([command, '{}']).catch(function () {});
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
      unregisterListener: unregisterListener,
      __emit: emit
    }),
    writable: false,
    enumerable: false,
    configurable: false
  });
})();
)js";

} // namespace viewhost
