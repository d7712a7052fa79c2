// A stand-in page that proves the runtime and the embedding: it waits for window.talvin, asks the backend
// for the application info and the saved connections, and shows the answers or the error text.
(function () {
  "use strict";

  var TYPE_NAMES = { sqlite: "SQLite", postgres: "PostgreSQL", mysql: "MySQL" };

  function byId(id) {
    return document.getElementById(id);
  }

  function showError(element, text) {
    element.textContent = String(text);
    element.className = "error";
  }

  function showAppInfo(App) {
    var line = byId("app-info");
    App.GetAppInfo().then(
      function (info) {
        info = info || {};
        line.textContent = [info.name || "Talvin", info.version, info.platform ? "on " + info.platform : ""]
          .filter(Boolean)
          .join(" ");
        line.className = "muted";
      },
      function (err) {
        showError(line, err);
      }
    );
  }

  function showConnections(App) {
    var list = byId("connections");
    var status = byId("connections-status");
    App.ListConnections().then(
      function (connections) {
        list.textContent = "";
        connections = connections || [];
        connections.forEach(function (c) {
          var item = document.createElement("li");
          var name = document.createElement("span");
          name.className = "name";
          name.textContent = c.name;
          var kind = document.createElement("span");
          kind.className = "kind";
          kind.textContent = TYPE_NAMES[c.type] || c.type;
          item.appendChild(name);
          item.appendChild(kind);
          list.appendChild(item);
        });
        status.textContent = connections.length === 0 ? "No connections yet." : "";
        status.className = "muted";
      },
      function (err) {
        showError(status, err);
      }
    );
  }

  function start() {
    var talvin = window.talvin;
    if (!talvin || !talvin.backend || !talvin.backend.App) {
      showError(byId("app-info"), "The Talvin runtime is missing: window.talvin.backend.App is not there.");
      byId("connections-status").textContent = "";
      return;
    }
    console.log("[Talvin] runtime ready");
    showAppInfo(talvin.backend.App);
    showConnections(talvin.backend.App);
  }

  if (window.talvin) {
    start();
  } else {
    window.addEventListener("talvin:ready", start, { once: true });
  }
})();
