"use strict";
(function () {
  // Every call goes through the shell's command bridge with no arguments;
  // an error text arrives as the rejection.
  function call(command) {
    var shell = window.__VOREL_SHELL__;
    if (!shell) return Promise.reject(new Error("no shell"));
    return shell.invoke(command, {});
  }
  function text(e) {
    if (e === undefined || e === null) return "";
    if (typeof e === "string") return e;
    return e.message !== undefined ? String(e.message) : String(e);
  }
  function setField(name, value) {
    var els = document.querySelectorAll('[data-field="' + name + '"]');
    for (var i = 0; i < els.length; i++) els[i].textContent = value;
  }
  function setList(name, lines) {
    var ul = document.querySelector('[data-list="' + name + '"]');
    if (!ul) return;
    while (ul.firstChild) ul.removeChild(ul.firstChild);
    for (var i = 0; i < lines.length; i++) {
      var li = document.createElement("li");
      li.textContent = lines[i];
      ul.appendChild(li);
    }
  }
  function size(v) {
    if (typeof v !== "number") return "unknown";
    var units = ["bytes", "KB", "MB", "GB", "TB"];
    var u = 0;
    while (v >= 1024 && u < units.length - 1) {
      v = v / 1024;
      u++;
    }
    if (u === 0) return v + " bytes";
    return (v < 10 ? v.toFixed(1) : Math.round(v).toString()) + " " + units[u];
  }
  function targetLine(t) {
    var line = t.dir;
    if (typeof t.bytes === "number") {
      line += " (" + size(t.bytes);
      if (typeof t.free === "number") line += ", " + size(t.free) + " free there";
      line += ")";
    }
    return line;
  }
  function $(id) { return document.getElementById(id); }

  function showFailure(message) {
    $("adopt-progress").hidden = true;
    $("adopt-error").hidden = false;
    setField("error", message ? message : "Unknown error.");
    $("adopt-go").textContent = "Try again";
    $("adopt-go").disabled = false;
    $("adopt-quit").disabled = false;
  }
  function poll() {
    call("adopt_status").then(function (s) {
      if (s.phase === "failed") return showFailure(s.error);
      var bar = $("bar");
      bar.max = Math.max(1, s.total || 0);
      bar.value = s.done || 0;
      setField("step", s.step);
      if (s.phase === "done") {
        setField("step", "Backup verified. Opening Vorel…");
        return;
      }
      setTimeout(poll, 250);
    }, function (e) { showFailure(text(e)); });
  }
  function begin() {
    $("adopt-go").disabled = true;
    $("adopt-quit").disabled = true;
    $("adopt-error").hidden = true;
    $("adopt-progress").hidden = false;
    setField("errorTitle", "The backup did not finish");
    call("adopt_begin").then(poll, function (e) { showFailure(text(e)); });
  }
  function showAdopt(v) {
    $("adopt").hidden = false;
    setField("backupSize", size(v.backupBytes));
    setList("targets", (v.targets || []).map(targetLine));
    $("adopt-go").addEventListener("click", begin);
    $("adopt-quit").addEventListener("click", function () { call("adopt_quit").catch(function () {}); });
    $("adopt-go").focus();
    if (v.problem) {
      showFailure(v.problem);
      setField("errorTitle", "The backup cannot start");
    }
  }
  function showBackup(v) {
    $("backup").hidden = false;
    var when = "an unknown date";
    if (v.createdAt) when = new Date(v.createdAt).toLocaleString();
    setField("backupSummary", "Made on " + when + ", " + size(v.backupBytes) + ", in " +
      (v.backupDir || "") + ".");
    setField("backupSize", size(v.backupBytes));
    if (v.preRestore) {
      $("pre-restore").hidden = false;
      setList("preRestoreDirs", v.preRestore.dirs || []);
      setField("preRestoreSize", size(v.preRestore.bytes));
      setField("preRestoreNote", v.preRestore.note || "");
    }
    var buttons = ["backup-restore", "backup-delete", "pre-restore-delete"];
    var commands = ["backup_restore", "backup_delete", "pre_restore_delete"];
    function enable(on) {
      for (var i = 0; i < buttons.length; i++) $(buttons[i]).disabled = !on;
    }
    function result(message) {
      $("backup-result").hidden = false;
      setField("result", message);
      enable(true);
    }
    buttons.forEach(function (id, i) {
      $(id).addEventListener("click", function () {
        enable(false);
        call(commands[i]).then(function (r) { result(r && r.message); },
                               function (e) { result(text(e)); });
      });
    });
    $("backup-close").addEventListener("click", function () { call("backup_close").catch(function () {}); });
  }
  // Exposed for tests of the page's rules.
  window.__VOREL_ADOPT_PAGE__ = { size: size, targetLine: targetLine };
  document.addEventListener("DOMContentLoaded", function () {
    call("adopt_view").then(function (v) {
      if (v && v.view === "backup") showBackup(v);
      else showAdopt(v || {});
    }, function () {});
  });
})();
