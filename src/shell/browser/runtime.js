// The browser-mode runtime. `talvin serve` sends this at /__talvin/runtime.js with the operation names
// filled in, and index.html loads it before the page's own scripts. It installs window.talvin (bound
// operations over HTTP, backend events over one EventSource) and then dispatches the window event
// "talvin:ready".
(function () {
  "use strict";
  if (window.talvin) return;

  var OPERATIONS = /*@OPERATIONS@*/[];
  var TOKEN_KEY = "talvin_serve_token";

  // The token arrives once in the address fragment ("#token=..."); it is kept for this tab in
  // sessionStorage and taken out of the address bar, so it is neither bookmarked nor shared by copying the
  // address. Anything after it in the fragment is left in place.
  function readToken() {
    var token = null;
    var match = /^#token=([^&]*)(?:&(.*))?$/.exec(window.location.hash);
    if (match) {
      try {
        token = decodeURIComponent(match[1]);
      } catch (e) {
        token = match[1];
      }
      try {
        window.sessionStorage.setItem(TOKEN_KEY, token);
      } catch (e) {
        // Storage may be unavailable (private modes); the token then lives for this page only.
      }
      var rest = match[2] ? "#" + match[2] : "";
      try {
        window.history.replaceState(window.history.state, "", window.location.pathname + window.location.search + rest);
      } catch (e) {
        window.location.hash = rest;
      }
    }
    if (token === null) {
      try {
        token = window.sessionStorage.getItem(TOKEN_KEY);
      } catch (e) {
        token = null;
      }
    }
    return token || "";
  }

  var token = readToken();

  // Every answer's and every event payload's text becomes a value through window.talvin.parseJSON: JSON.parse
  // until the page installs its own parser (one that keeps every digit of large numbers).
  function parse(text) {
    var t = window.talvin;
    var fn = t && typeof t.parseJSON === "function" ? t.parseJSON : JSON.parse;
    return fn(text);
  }

  function errorText(err) {
    if (typeof err === "string") return err;
    if (err && err.message) return err.message;
    return String(err);
  }

  // Calls one bound operation. Resolves with the result JSON value (null when there is none); rejects with
  // the error text as a plain string.
  function call(name, args) {
    return streamReady.then(function () {
      return send(name, args);
    });
  }

  function send(name, args) {
    return new Promise(function (resolve, reject) {
      var body;
      try {
        body = JSON.stringify(args);
      } catch (e) {
        reject("cannot send the arguments of " + name + ": " + errorText(e));
        return;
      }
      fetch("/__talvin/call/" + encodeURIComponent(name), {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Talvin-Token": token },
        body: body,
        cache: "no-store",
        credentials: "same-origin",
      }).then(
        function (response) {
          return response.text().then(function (text) {
            if (response.ok) {
              if (text === "") {
                resolve(null);
                return;
              }
              try {
                resolve(parse(text));
              } catch (e) {
                reject("cannot read the answer of " + name + ": " + errorText(e));
              }
              return;
            }
            if (response.status === 401) {
              reject(text || "missing or wrong token: open the address that talvin serve printed");
              return;
            }
            reject(text || "HTTP " + response.status + " " + response.statusText);
          });
        },
        function (err) {
          reject("cannot reach Talvin: " + errorText(err));
        }
      ).catch(function (err) {
        reject(errorText(err));
      });
    });
  }

  var App = {};
  OPERATIONS.forEach(function (name) {
    App[name] = function () {
      return call(name, Array.prototype.slice.call(arguments));
    };
  });

  // Backend events: one EventSource for the page, opened by the first subscription, one dispatcher per
  // event name. Until the stream is open, calls wait for it (a second at most), so that an event caused by
  // a call made after EventsOn cannot be emitted before the subscription is in place.
  var listeners = {};
  var source = null;
  var streamReady = Promise.resolve();

  function eventSource() {
    if (source === null && typeof window.EventSource === "function") {
      source = new window.EventSource("/__talvin/events?token=" + encodeURIComponent(token));
      var es = source;
      streamReady = new Promise(function (resolve) {
        es.addEventListener("open", resolve, { once: true });
        es.addEventListener("error", resolve, { once: true });
        setTimeout(resolve, 1000);
      });
    }
    return source;
  }

  function EventsOn(name, cb) {
    if (!Object.prototype.hasOwnProperty.call(listeners, name)) {
      listeners[name] = [];
      var es = eventSource();
      if (es) {
        es.addEventListener(name, function (event) {
          if (typeof event.data !== "string") return;
          var payload;
          try {
            payload = parse(event.data);
          } catch (e) {
            console.error("[Talvin] cannot read the payload of event " + name + ":", e);
            return;
          }
          listeners[name].slice().forEach(function (fn) {
            try {
              fn(payload);
            } catch (e) {
              console.error("[Talvin] listener of event " + name + " failed:", e);
            }
          });
        });
      }
    }
    listeners[name].push(cb);
    var subscribed = true;
    return function () {
      if (!subscribed) return;
      subscribed = false;
      var i = listeners[name].indexOf(cb);
      if (i >= 0) listeners[name].splice(i, 1);
    };
  }

  function Quit() {
    fetch("/__talvin/quit", {
      method: "POST",
      headers: { "X-Talvin-Token": token },
      credentials: "same-origin",
    }).then(
      function () {
        if (source) source.close();
      },
      function (err) {
        console.error("[Talvin] quit failed:", err);
      }
    );
  }

  window.talvin = {
    parseJSON: JSON.parse,
    backend: { App: App },
    runtime: {
      EventsOn: EventsOn,
      WindowToggleMaximise: function () {},
      Quit: Quit,
      BrowserOpenURL: function (url) {
        window.open(url, "_blank", "noopener,noreferrer");
      },
    },
  };

  window.dispatchEvent(new Event("talvin:ready"));
})();
