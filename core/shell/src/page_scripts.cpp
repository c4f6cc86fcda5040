/*
 * Generates the JavaScript that connects a page to the native shell. inject_core_handshake
 * publishes the core's address, token, error and media value as a frozen global, after letting the
 * page's query string override them. shell_host_script installs the message bridge, with commands
 * going out through a WebKit message handler and events coming back through a dispatcher function,
 * and adds window dragging and colour scheme reports on top of it.
 */
#include "vorel/shell/page_scripts.hpp"

#include "vorel/json/json.hpp"

namespace vorel::shell {

namespace {

std::string js_string(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

std::string escape_lt(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// All four keys are present in the result, with null for a missing value, so page code can read
// them without testing for their existence.
std::string page_core_info_json(const host::CoreHandshake& handshake,
                                const std::optional<std::string>& media) {
  auto field = [](const std::optional<std::string>& v) {
    return v ? json::Value(*v) : json::Value(nullptr);
  };
  json::Object o;
  o.push_back("url", field(handshake.url));
  o.push_back("token", field(handshake.token));
  o.push_back("error", field(handshake.error));
  // An error suppresses the media value even when the caller supplies one, matching the error
  // objects built in the injected script.
  o.push_back("media", field(handshake.error ? std::nullopt : media));
  return json::to_compact_string(json::Value(std::move(o)));
}

// The configured names and the JSON are inserted as escaped literals, and the rest of the script
// is fixed text that refers to them through variables.
std::string inject_core_handshake(const host::ShellConfig& config,
                                  const host::CoreHandshake& handshake,
                                  const std::optional<std::string>& media) {
  std::string info = escape_lt(page_core_info_json(handshake, media));
  std::string script;
  script += "(function () {\n";
  script += "  var errorKey = " + escape_lt(js_string(config.error_key)) + ";\n";
  script += "  var urlKey = " + escape_lt(js_string(config.url_key)) + ";\n";
  script += "  var globalName = " + escape_lt(js_string(config.page_global)) + ";\n";
  script += "  var info = " + info + ";\n";
  script += R"JS(  var params = new URLSearchParams(window.location.search);
  var error = params.get(errorKey);
  var moved = params.get(urlKey);
  var hadKey = params.has(errorKey) || params.has(urlKey);
  if (error !== null) {
    info = { url: null, token: null, error: error, media: null };
  } else if (moved !== null) {
    if (/^http:\/\/127\.0\.0\.1:[0-9]{1,5}$/.test(moved)) {
      info = Object.assign({}, info, { url: moved });
    } else {
      info = { url: null, token: null, error: "Core address refused", media: null };
    }
  }
  if (hadKey) {
    params.delete(errorKey);
    params.delete(urlKey);
    var rest = params.toString();
    window.history.replaceState(window.history.state, "",
      window.location.pathname + (rest ? "?" + rest : "") + window.location.hash);
  }
  Object.defineProperty(window, globalName, {
    value: Object.freeze(info), writable: false, configurable: false, enumerable: true
  });
})();
)JS";
  return script;
}

// The bridge is set up first because the drag and scheme parts call invoke. A drag starts once the
// pointer is 4 pixels away on either axis: from (100, 100), a move to (103, 103) does nothing and
// (104, 100) starts it. A scheme is reported only if the root names exactly one of dark and light
// and it differs from the last report. Watching waits for DOMContentLoaded while the document
// loads, since the observer needs the root element.
std::string shell_host_script() {
  std::string script = "(function () {\n";
  script += "  var handlerName = " + js_string(kShellMessageHandler) + ";\n";
  script += "  var dispatcherName = " + js_string(kShellEventDispatcher) + ";\n";
  script += "  var dragAttribute = " + js_string(kDragRegionAttribute) + ";\n";
  // The guard makes a repeated run harmless, and the property it tests is defined only after the
  // dispatcher exists. The handler's postMessage must return a promise, because listen chains on
  // it to get the host's id for the listener. unlisten drops the local callback before telling the
  // host, so later events no longer reach it. In dispatch, an exception from one callback is
  // logged and the remaining listeners still run.
  script += R"JS(  if (window.__VOREL_SHELL__) return;
  var handler = window.webkit.messageHandlers[handlerName];
  var post = handler.postMessage.bind(handler);
  var listeners = new Map();
  function invoke(command, args) {
    return post({ command: String(command), args: args === undefined ? {} : args });
  }
  function listen(event, callback) {
    return invoke("plugin:event|listen", { event: String(event) }).then(function (id) {
      listeners.set(id, { event: String(event), callback: callback });
      return function unlisten() {
        listeners.delete(id);
        return invoke("plugin:event|unlisten", { event: String(event), eventId: id });
      };
    });
  }
  function dispatch(event, payload) {
    listeners.forEach(function (l, id) {
      if (l.event === event) {
        try { l.callback({ event: event, id: id, payload: payload }); } catch (e) { console.error(e); }
      }
    });
  }
  Object.defineProperty(window, dispatcherName, {
    value: dispatch, writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, "__VOREL_SHELL__", {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false, configurable: false, enumerable: true
  });
  // A press in the drag region moves the window only once the pointer has
  // travelled a few pixels. A window-manager move started on the press holds
  // the pointer until the release: the second press of a double press (which
  // toggles maximise) and the release of a click would never reach the page.
  // Controls inside the region (the window buttons) never move the window.
  var controls = "button, a[href], input, select, textarea, summary, [role=button], [contenteditable]";
  var dragSlop = 4;
  var pressed = null;
  document.addEventListener("mousedown", function (e) {
    pressed = null;
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    var region = e.target.closest("[" + dragAttribute + "]");
    if (!region) return;
    var control = e.target.closest(controls);
    if (control && region.contains(control)) return;
    e.preventDefault();
    if (e.detail === 2) {
      invoke("plugin:window|internal_toggle_maximize").catch(function () {});
    } else {
      pressed = { x: e.screenX, y: e.screenY };
    }
  }, true);
  document.addEventListener("mousemove", function (e) {
    if (!pressed) return;
    if ((e.buttons & 1) === 0) {
      pressed = null;
      return;
    }
    if (Math.abs(e.screenX - pressed.x) < dragSlop && Math.abs(e.screenY - pressed.y) < dragSlop) return;
    pressed = null;
    invoke("plugin:window|start_dragging").catch(function () {});
  }, true);
  document.addEventListener("mouseup", function () { pressed = null; }, true);
  // Native pop-ups (the lists of select fields) follow the page's light or
  // dark scheme: the root's color-scheme is reported whenever it changes.
  var scheme = null;
  function reportScheme() {
    var root = document.documentElement;
    if (!root) return;
    var value = getComputedStyle(root).colorScheme || "";
    var dark = /\bdark\b/.test(value), light = /\blight\b/.test(value);
    if (dark === light) return;
    var next = dark ? "dark" : "light";
    if (next === scheme) return;
    scheme = next;
    invoke("window_set_color_scheme", { scheme: next }).catch(function () {});
  }
  function watchScheme() {
    reportScheme();
    new MutationObserver(reportScheme).observe(document.documentElement, { attributes: true });
  }
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", watchScheme, { once: true });
  } else {
    watchScheme();
  }
})();
)JS";
  return script;
}

}  // namespace vorel::shell
