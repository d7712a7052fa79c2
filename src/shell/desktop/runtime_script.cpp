/*
 * Holds the page's side of the bridge as a JavaScript template and fills in the operation names.
 * In the page, the script does nothing if window.talvin exists or the message port is missing. A
 * call posts its arguments as JSON text and settles a promise from the answer; failures to encode,
 * send or parse reject with a string. An event's payload is parsed once and given to a copy of the
 * listener list, so listeners may unsubscribe during delivery and one that throws does not stop
 * the rest. window.talvin is set before "talvin:ready" fires, so handlers of that event can use
 * it.
 */
#include "shell/desktop/runtime_script.hpp"

#include "base/json_writer.hpp"

namespace talvin::shell::desktop {

namespace {

// Must match the template's text exactly. It takes in the [] after the comment, so all 18
// characters give way to one array; replacing the comment alone would leave a second pair of
// brackets behind the names.
constexpr std::string_view kOperationsMarker = "/*@OPERATIONS@*/[]";

// Messages to the shell: {call, args} for a bound call (args: the JSON text of the argument list), or
// {runtime: "toggleMaximise" | "quit" | "openURL", url} for the window services.
constexpr std::string_view kTemplate = R"JS((function () {
  "use strict";
  if (window.talvin) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.talvin;
  if (!port) return;

  var OPERATIONS = /*@OPERATIONS@*/[];

  function errorText(err) {
    if (typeof err === "string") return err;
    if (err && err.message) return err.message;
    return String(err);
  }

  var talvin = { parseJSON: JSON.parse };

  // Resolves with the result's value (null when there is none); rejects with the error text as a plain
  // string.
  function call(name, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try {
        text = JSON.stringify(args);
      } catch (e) {
        reject("cannot send the arguments of " + name + ": " + errorText(e));
        return;
      }
      port.postMessage({ call: name, args: text }).then(
        function (answer) {
          if (!answer || typeof answer.text !== "string") {
            reject("no answer from Talvin to " + name);
          } else if (!answer.ok) {
            reject(answer.text);
          } else {
            try {
              resolve(talvin.parseJSON(answer.text));
            } catch (e) {
              reject("cannot read the answer of " + name + ": " + errorText(e));
            }
          }
        },
        function (err) {
          reject("cannot reach Talvin: " + errorText(err));
        }
      );
    });
  }

  function service(message) {
    port.postMessage(message).then(null, function (err) {
      console.error("[Talvin] " + message.runtime + " failed:", err);
    });
  }

  var App = {};
  OPERATIONS.forEach(function (name) {
    App[name] = function () {
      return call(name, Array.prototype.slice.call(arguments));
    };
  });

  var listeners = Object.create(null);

  function EventsOn(name, cb) {
    name = String(name);
    (listeners[name] = listeners[name] || []).push(cb);
    var subscribed = true;
    return function () {
      if (!subscribed) return;
      subscribed = false;
      var list = listeners[name];
      var i = list.indexOf(cb);
      if (i >= 0) list.splice(i, 1);
    };
  }

  // Called by the shell, once per event, in emission order.
  function dispatch(name, payloadText) {
    var list = listeners[name];
    if (!list || list.length === 0) return;
    var payload;
    try {
      payload = talvin.parseJSON(payloadText);
    } catch (e) {
      console.error("[Talvin] cannot read the payload of event " + name + ":", e);
      return;
    }
    list.slice().forEach(function (fn) {
      try {
        fn(payload);
      } catch (e) {
        console.error("[Talvin] listener of event " + name + " failed:", e);
      }
    });
  }
  Object.defineProperty(window, "__talvinDispatchEvent", { value: dispatch });

  talvin.backend = { App: App };
  talvin.runtime = {
    EventsOn: EventsOn,
    WindowToggleMaximise: function () {
      service({ runtime: "toggleMaximise" });
    },
    Quit: function () {
      service({ runtime: "quit" });
    },
    BrowserOpenURL: function (url) {
      service({ runtime: "openURL", url: String(url) });
    },
  };
  window.talvin = talvin;
  window.dispatchEvent(new Event("talvin:ready"));
})();
)JS";

}  // namespace

// For the operations A and B, OPERATIONS becomes an array of those two strings, and the page then
// makes App.A and App.B, each passing its own name and its arguments to call. With an empty list
// App has no functions.
std::string DesktopRuntimeScript(const std::vector<std::string>& operations) {
  base::JsonWriter names;
  names.BeginArray();
  for (const auto& op : operations) names.String(op);
  names.EndArray();
  std::string script(kTemplate);
  // The marker has to be found: otherwise find would give npos and replace would throw
  // std::out_of_range.
  script.replace(script.find(kOperationsMarker), kOperationsMarker.size(), names.text());
  return script;
}

}  // namespace talvin::shell::desktop
