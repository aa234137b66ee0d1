"use strict";
var UNITS = ["bytes", "KiB", "MiB", "GiB", "TiB"];
function size(n) {
  var i = 0;
  while (n >= 1024 && i < UNITS.length - 1) { n /= 1024; i++; }
  return (i === 0 ? n : n.toFixed(1)) + " " + UNITS[i];
}
function span(s) {
  s = Math.round(s);
  if (s < 60) return s + " s";
  if (s < 3600) return Math.floor(s / 60) + " min " + (s % 60) + " s";
  return Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min";
}
function plural(n, one, many) { return n + " " + (n === 1 ? one : many); }
function cell(tr, text, cls) {
  var td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  tr.appendChild(td);
  return td;
}
function fill(id, rows, columns, none) {
  var body = document.querySelector("#" + id + " tbody");
  var heads = document.querySelectorAll("#" + id + " th");
  body.textContent = "";
  if (rows.length === 0) {
    var tr = body.insertRow();
    var td = cell(tr, none, "empty");
    td.colSpan = heads.length;
    return;
  }
  rows.forEach(function (r) {
    var tr = body.insertRow();
    columns(tr, r);
    /* What a cell's card shows before its value. */
    Array.prototype.forEach.call(tr.cells, function (td, i) {
      if (heads[i]) td.setAttribute("data-label", heads[i].textContent);
    });
  });
}
/* A table that does not fit its place becomes cards. Measured as a table each time, so a
   wider window or shorter names turn it back. */
function fit() {
  document.querySelectorAll(".table").forEach(function (box) {
    box.classList.remove("cards");
    if (box.querySelector("table").offsetWidth > box.clientWidth) box.classList.add("cards");
  });
}
window.addEventListener("resize", fit);
/* The recent list shows a few rows, so what follows is in sight; the rest on asking. */
var RECENT_ROWS = 10, STRIP_MAX = 12, showAll = false, last = null;
document.getElementById("more").addEventListener("click", function () {
  showAll = !showAll;
  if (last) render(last);
});
function stored(e) { return (e.folder ? e.folder + "/" : "") + e.name; }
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
      img.setAttribute("alt", e.name + " from " + e.phone);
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
    name.setAttribute("title", stored(e));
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
/* The smallest of 1, 2 and 5 times a power of ten, in a binary unit, that top fits under:
   the scale's upper line. */
function scale_top(top) {
  var unit = 1, i = 0;
  while (top > unit * 1000 && i < UNITS.length - 1) { unit *= 1024; i++; }
  var steps = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000];
  for (var k = 0; k < steps.length; k++) {
    if (steps[k] * unit >= top) return { bytes: steps[k] * unit, value: steps[k], unit: i };
  }
  return { bytes: 1024 * unit, value: 1, unit: i + 1 };
}
function svg_line(svg, y, cls) {
  var l = document.createElementNS(svg.namespaceURI, "line");
  l.setAttribute("x1", 0); l.setAttribute("x2", 900);
  l.setAttribute("y1", y); l.setAttribute("y2", y);
  l.setAttribute("vector-effect", "non-scaling-stroke");
  if (cls) l.setAttribute("class", cls);
  svg.appendChild(l);
}
function chart(c) {
  var svg = document.getElementById("chart");
  var ns = svg.namespaceURI;
  svg.textContent = "";
  var bytes = (c && c.bytes) || [];
  var step = (c && c.bucket_s) || 10;
  var most = Math.max.apply(null, bytes.concat([0]));
  var s = scale_top(Math.max(most, 1024));
  var total = 0;
  svg_line(svg, 0.5);
  svg_line(svg, 50);
  [300, 600].forEach(function (x) {
    var l = document.createElementNS(ns, "line");
    l.setAttribute("x1", x); l.setAttribute("x2", x);
    l.setAttribute("y1", 0); l.setAttribute("y2", 100);
    l.setAttribute("vector-effect", "non-scaling-stroke");
    svg.appendChild(l);
  });
  svg_line(svg, 99.5, "base");
  var w = 900 / Math.max(bytes.length, 1);
  bytes.forEach(function (b, i) {
    total += b;
    if (b <= 0) return;
    /* A little is still more than nothing: at least two pixels of the 120. */
    var h = Math.max(2, 100 * b / s.bytes);
    var r = document.createElementNS(ns, "rect");
    r.setAttribute("x", i * w); r.setAttribute("width", Math.max(1, w - 1));
    r.setAttribute("y", 100 - h); r.setAttribute("height", h);
    var t = document.createElementNS(ns, "title");
    t.textContent = size(b) + ", " + span((bytes.length - 1 - i) * step) + " ago";
    r.appendChild(t);
    svg.appendChild(r);
  });
  var name = UNITS[s.unit];
  document.getElementById("scale-top").textContent = s.value + " " + name;
  document.getElementById("scale-mid").textContent = (s.value / 2) + " " + name;
  document.getElementById("chart-note").textContent =
    size(total) + " in 15 minutes, at most " + size(most) + " in 10 s.";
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
/* The title says what is happening, for a page left open behind other programs: files
   arriving now, or how many arrived since the page last went quiet while someone looked. */
var PLAIN_TITLE = document.title, IDLE_MS = 60000;
var known = null, arrived = [], busy_at = 0;
function entry_key(e) { return [e.time, e.phone, e.folder || "", e.name, e.size].join("\n"); }
function title(d) {
  var now = Date.now();
  if (known === null) {
    known = {};
    d.recent.forEach(function (e) { known[entry_key(e)] = true; });
  }
  d.recent.forEach(function (e) {
    var k = entry_key(e);
    if (known[k]) return;
    known[k] = true;
    if (!e.duplicate) { arrived.push(e.kind || "other"); busy_at = now; }
  });
  if (d.uploads.length) busy_at = now;
  if (!d.uploads.length && arrived.length && !document.hidden && now - busy_at > IDLE_MS) {
    arrived = [];
  }
  if (d.uploads.length) {
    document.title = "receiving " + plural(d.uploads.length, "file", "files") + " \u2014 quill_nest";
  } else if (arrived.length) {
    var photos = arrived.every(function (k) { return k === "image" || k === "heif"; });
    document.title = (photos ? plural(arrived.length, "photo", "photos") :
                      plural(arrived.length, "file", "files")) + " arrived \u2014 quill_nest";
  } else {
    document.title = PLAIN_TITLE;
  }
}
function last_connection(p) {
  if (p.last_connection) return p.last_connection.time;
  return p.received_24h > 0 ? "not known" : "none in the last 24 h";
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
    cell(tr, p.name, "name");
    cell(tr, last_connection(p), p.last_connection ? "when" : "");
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
    cell(tr, u.phone, "name");
    cell(tr, u.file, "name");
    var bar = document.createElement("progress");
    bar.setAttribute("max", u.size);
    bar.setAttribute("value", u.received);
    bar.setAttribute("aria-label", u.file + ", " +
                     Math.floor(100 * u.received / Math.max(u.size, 1)) + " % received");
    cell(tr, "").appendChild(bar);
    cell(tr, size(u.received) + " of " + size(u.size), "num");
    cell(tr, u.rate > 0 ? size(u.rate) + "/s" : "", "num");
    cell(tr, u.eta_s === null ? "" : span(u.eta_s), "num");
    cell(tr, u.resumed_from > 0 ? size(u.resumed_from) : "", "num");
  }, "Nothing is arriving.");
  var shown = 0;
  fill("recent", d.recent, function (tr, e) {
    cell(tr, e.time, "when");
    cell(tr, e.phone, "name");
    /* One box for the folder and the name, so a card keeps them together. */
    var where = document.createElement("span");
    if (e.folder) {
      var f = document.createElement("span");
      f.className = "folder";
      f.textContent = e.folder + "/";
      where.appendChild(f);
    }
    where.appendChild(document.createTextNode(e.name));
    cell(tr, "", "name").appendChild(where);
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
    cell(tr, e.time, "when");
    cell(tr, e.phone || "", "name");
    cell(tr, e.address);
    cell(tr, e.reason);
  }, "None.");
  title(d);
  fit();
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
