#include "status/page.h"

namespace qn {
namespace {

constexpr std::string_view kMarker = "@STATUS_JSON@";

// Data reaches the document only through textContent and attributes, never as markup, so
// a file or phone name cannot inject anything.
constexpr std::string_view kTemplate = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>quill_nest status</title>
<style>
body { font: 14px sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.3em; }
h2 { font-size: 1.1em; margin-top: 1.5em; }
table { border-collapse: collapse; }
th, td { text-align: left; padding: 2px 10px 2px 0; vertical-align: top; }
th { border-bottom: 1px solid #aaa; }
td.num { text-align: right; }
progress { width: 14em; }
.empty { color: #888; }
#stale { color: #a00; }
</style>
</head>
<body>
<h1>quill_nest status</h1>
<p id="service"></p>
<p id="stale"></p>
<h2>Phones</h2>
<table id="phones"><thead><tr><th>Phone</th><th>Last connection</th><th>From</th>
<th>Files, last 24 h</th><th>Files in all</th><th>Partial files</th></tr></thead><tbody></tbody></table>
<h2>Uploads in progress</h2>
<table id="uploads"><thead><tr><th>Phone</th><th>File</th><th>Progress</th><th>Received</th>
<th>Rate</th><th>Time left</th><th>Resumed from</th></tr></thead><tbody></tbody></table>
<h2>Recently received</h2>
<table id="recent"><thead><tr><th>Time</th><th>Phone</th><th>Stored as</th><th>Size</th>
<th></th></tr></thead><tbody></tbody></table>
<h2>Refused and closed connections</h2>
<table id="refusals"><thead><tr><th>Time</th><th>Address</th><th>Reason</th></tr></thead>
<tbody></tbody></table>
<script id="initial" type="application/json">@STATUS_JSON@</script>
<script>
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
function render(d) {
  var s = d.service;
  document.getElementById("service").textContent =
    "Version " + s.version + ", listening on " + s.listen_ip + ":" + s.port +
    ", up " + span(s.uptime_s) + ". Received files go to " + (s.folder || "(no folder set)") +
    (s.free_bytes === null ? "" : ", " + size(s.free_bytes) + " free") + ".";
  fill("phones", d.phones, function (tr, p) {
    tr.setAttribute("data-phone", p.name);
    cell(tr, p.name);
    cell(tr, p.last_connection ? p.last_connection.time : "not during this run");
    cell(tr, p.last_connection ? p.last_connection.address : "");
    cell(tr, p.received_24h, "num");
    cell(tr, p.received_total === null ? "?" : p.received_total, "num");
    cell(tr, p.partial_files + " (" + size(p.partial_bytes) + ")", "num");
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
  fill("recent", d.recent, function (tr, e) {
    cell(tr, e.time);
    cell(tr, e.phone);
    cell(tr, e.name);
    cell(tr, size(e.size), "num");
    cell(tr, e.duplicate ? "already there" : "");
  }, "Nothing received during this run.");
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
</script>
</body>
</html>
)html";

}  // namespace

std::string_view status_page_template() { return kTemplate; }

std::string status_page(std::string_view json) {
  const std::size_t at = kTemplate.find(kMarker);
  std::string out(kTemplate.substr(0, at));
  out += json;
  out += kTemplate.substr(at + kMarker.size());
  return out;
}

}  // namespace qn
