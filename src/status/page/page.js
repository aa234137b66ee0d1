"use strict";
function size(n) {
  var units = ["bytes", "KiB", "MiB", "GiB", "TiB"], i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i === 0 ? n : n.toFixed(1)) + " " + units[i];
}
function span(s) {
  s = Math.round(s);
  if (s < 60) return s + " s";
  if (s < 3600) return Math.floor(s / 60) + " min " + (s % 60) + " s";
  return Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min";
}
function cell(tr, text, cls) {
  var td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  tr.appendChild(td);
  return td;
}
function fill(id, rows, columns, none) {
  var body = document.querySelector("#" + id + " tbody");
  body.textContent = "";
  if (rows.length === 0) {
    var tr = body.insertRow();
    var td = cell(tr, none, "empty");
    td.colSpan = document.querySelectorAll("#" + id + " th").length;
    return;
  }
  rows.forEach(function (r) {
    var tr = body.insertRow();
    columns(tr, r);
  });
}
/* The recent list shows a few rows, so what follows is in sight; the rest on asking. */
var RECENT_ROWS = 10, STRIP_MAX = 12, showAll = false, last = null;
document.getElementById("more").addEventListener("click", function () {
  showAll = !showAll;
  if (last) render(last);
});
function strip(recent) {
  var box = document.getElementById("strip");
  box.textContent = "";
  recent.slice(0, STRIP_MAX).forEach(function (e) {
    var fig = document.createElement("figure");
    var pic;
    if (e.thumb) {
      pic = document.createElement("a");
      pic.setAttribute("href", e.image || e.thumb);
      pic.setAttribute("target", "_blank");
      var img = document.createElement("img");
      img.setAttribute("alt", e.name);
      img.setAttribute("src", e.thumb);
      pic.appendChild(img);
    } else {
      pic = document.createElement("div");
      pic.className = "tile";
      pic.textContent = e.kind === "heif" ? "HEIC" : (e.kind || "file");
    }
    pic.setAttribute("data-kind", e.kind || "");
    fig.appendChild(pic);
    var cap = document.createElement("figcaption");
    cap.textContent = e.time.slice(11) + " " + e.phone;
    var name = document.createElement("figcaption");
    name.textContent = e.name;
    name.setAttribute("title", e.name);
    fig.appendChild(cap);
    fig.appendChild(name);
    box.appendChild(fig);
  });
  if (!recent.length) {
    box.textContent = "Nothing yet.";
    box.className = "empty";
  } else {
    box.className = "";
  }
}
function chart(c) {
  var svg = document.getElementById("chart");
  var ns = svg.namespaceURI;
  svg.textContent = "";
  var bytes = (c && c.bytes) || [];
  var top = Math.max.apply(null, bytes.concat([1]));
  var total = 0;
  var base = document.createElementNS(ns, "line");
  base.setAttribute("x1", 0); base.setAttribute("x2", 900);
  base.setAttribute("y1", 99.5); base.setAttribute("y2", 99.5);
  svg.appendChild(base);
  var w = 900 / Math.max(bytes.length, 1);
  bytes.forEach(function (b, i) {
    total += b;
    if (b <= 0) return;
    var h = Math.max(1, 98 * b / top);
    var r = document.createElementNS(ns, "rect");
    r.setAttribute("x", i * w); r.setAttribute("width", Math.max(1, w - 1));
    r.setAttribute("y", 100 - h); r.setAttribute("height", h);
    var t = document.createElementNS(ns, "title");
    t.textContent = size(b) + ", " + span((bytes.length - 1 - i) * 10) + " ago";
    r.appendChild(t);
    svg.appendChild(r);
  });
  document.getElementById("chart-note").textContent =
    size(total) + " in 15 minutes, at most " + size(top > 1 ? top : 0) + " in 10 s.";
}
function reach(s) {
  var list = document.getElementById("reach");
  list.textContent = "";
  var addrs = s.addresses || [];
  addrs.forEach(function (a) {
    var li = document.createElement("li");
    li.textContent = a + "  port " + s.port;
    list.appendChild(li);
  });
  if (!addrs.length) {
    var li = document.createElement("li");
    li.className = "empty";
    li.textContent = "No network address to give a phone (listening on " + s.listen_ip + ").";
    list.appendChild(li);
  }
  document.getElementById("reach-hint").textContent = s.reach_hint || "";
}
function render(d) {
  last = d;
  var s = d.service;
  document.getElementById("service").textContent =
    "Version " + s.version + ", listening on " + s.listen_ip + ":" + s.port +
    ", up " + span(s.uptime_s) + ". Received files go to " + (s.folder || "(no folder set)") +
    (s.free_bytes === null ? "" : ", " + size(s.free_bytes) + " free") + ".";
  var list = document.getElementById("config");
  list.textContent = "";
  var found = d.config_findings || [];
  var notes = found.length ? found : ["Nothing to report: quill_nest.cfg reads as it looks."];
  notes.forEach(function (f) {
    var li = document.createElement("li");
    li.textContent = f;
    if (!found.length) li.className = "empty";
    list.appendChild(li);
  });
  var hints = document.getElementById("hints");
  hints.textContent = "";
  (d.hints || []).forEach(function (h) {
    var li = document.createElement("li");
    li.textContent = h;
    hints.appendChild(li);
  });
  fill("phones", d.phones, function (tr, p) {
    tr.setAttribute("data-phone", p.name);
    cell(tr, p.name);
    cell(tr, p.last_connection ? p.last_connection.time : "not during this run");
    cell(tr, p.last_connection ? p.last_connection.address : "");
    cell(tr, p.received_24h, "num");
    cell(tr, p.received_total === null ? "?" : p.received_total, "num");
    cell(tr, p.partial_files + " (" + size(p.partial_bytes) + ")", "num");
    cell(tr, size(p.bytes_24h || 0), "num");
    cell(tr, p.bytes_total === null || p.bytes_total === undefined ? "?" : size(p.bytes_total),
         "num");
  }, "No phones in quill_nest.cfg.");
  fill("uploads", d.uploads, function (tr, u) {
    tr.setAttribute("data-phone", u.phone);
    cell(tr, u.phone);
    cell(tr, u.file);
    var bar = document.createElement("progress");
    bar.setAttribute("max", u.size);
    bar.setAttribute("value", u.received);
    cell(tr, "").appendChild(bar);
    cell(tr, size(u.received) + " of " + size(u.size), "num");
    cell(tr, u.rate > 0 ? size(u.rate) + "/s" : "", "num");
    cell(tr, u.eta_s === null ? "" : span(u.eta_s), "num");
    cell(tr, u.resumed_from > 0 ? size(u.resumed_from) : "", "num");
  }, "Nothing is arriving.");
  var shown = 0;
  fill("recent", d.recent, function (tr, e) {
    cell(tr, e.time);
    cell(tr, e.phone);
    cell(tr, e.name);
    cell(tr, size(e.size), "num");
    cell(tr, e.duplicate ? "already there" : "");
    tr.hidden = !showAll && shown >= RECENT_ROWS;
    shown++;
  }, "Nothing received in the last 24 hours.");
  var more = document.getElementById("more");
  more.hidden = d.recent.length <= RECENT_ROWS;
  more.textContent = showAll ? "Show fewer" : "Show all " + d.recent.length;
  strip(d.recent);
  chart(d.chart);
  reach(s);
  fill("refusals", d.refusals, function (tr, e) {
    cell(tr, e.time);
    cell(tr, e.address);
    cell(tr, e.reason);
  }, "None.");
}
render(JSON.parse(document.getElementById("initial").textContent));
function refresh() {
  fetch("/status.json", { cache: "no-store" }).then(function (r) {
    if (!r.ok) throw new Error(r.status);
    return r.json();
  }).then(function (d) {
    document.getElementById("stale").textContent = "";
    render(d);
  }).catch(function () {
    document.getElementById("stale").textContent = "quill_nest does not answer.";
  }).finally(function () {
    setTimeout(refresh, 1000);
  });
}
setTimeout(refresh, 1000);
