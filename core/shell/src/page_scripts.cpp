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

std::string page_core_info_json(const host::CoreHandshake& handshake,
                                const std::optional<std::string>& media) {
  auto field = [](const std::optional<std::string>& v) {
    return v ? json::Value(*v) : json::Value(nullptr);
  };
  json::Object o;
  o.push_back("url", field(handshake.url));
  o.push_back("token", field(handshake.token));
  o.push_back("error", field(handshake.error));
  o.push_back("media", field(handshake.error ? std::nullopt : media));
  return json::to_compact_string(json::Value(std::move(o)));
}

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

std::string shell_host_script() {
  std::string script = "(function () {\n";
  script += "  var handlerName = " + js_string(kShellMessageHandler) + ";\n";
  script += "  var dispatcherName = " + js_string(kShellEventDispatcher) + ";\n";
  script += "  var dragAttribute = " + js_string(kDragRegionAttribute) + ";\n";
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
  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest("[" + dragAttribute + "]")) return;
    e.preventDefault();
    if (e.detail === 2) {
      invoke("plugin:window|internal_toggle_maximize").catch(function () {});
    } else {
      invoke("plugin:window|start_dragging").catch(function () {});
    }
  }, true);
})();
)JS";
  return script;
}

}  // namespace vorel::shell
