#include "sender/send_main.h"

#include <thread>

#include "platform/platform.h"
#include "sender/discover.h"
#include "sender/dispatch.h"
#include "sender/offers.h"
#include "sender/options.h"
#include "sender/report.h"

namespace qn {
namespace {

void say(const std::string& text) {
  platform().sys->sys_write(StdStream::err, "quill_send: " + text + "\n");
}

int usage(const std::string& error) {
  say(error);
  platform().sys->sys_write(StdStream::err, kSendUsage);
  return kExitUsage;
}

// The PC's dotted address and port, from --to or the probe; nothing after saying why.
std::optional<Target> find_pc(const SendOptions& o) {
  if (o.discover) {
    std::string error;
    std::optional<Target> t = discover_pc(o.probe_addr, o.port ? o.port : kDefaultPort, error);
    if (!t) say(error);
    return t;
  }
  std::optional<Target> t = parse_target(o.to, kDefaultPort);
  std::optional<std::string> ip = platform().net->net_resolve(t->host);
  if (!ip) {
    say("cannot find the address of " + t->host);
    return std::nullopt;
  }
  t->host = *ip;
  return t;
}

}  // namespace

int send_main(const std::vector<std::string>& args) {
  ParsedArgs parsed = parse_send_args(args);
  if (parsed.help) {
    platform().sys->sys_write(StdStream::out, kSendUsage);
    return kExitAllThere;
  }
  if (!parsed.options) return usage(parsed.error);
  const SendOptions& o = *parsed.options;

  KeyRead key = read_key(o.key_file);
  if (!key.key) return usage(key.error);
  if (key.others_may_read)
    say("warning: other users of this computer can read the key file " + o.key_file +
        "; make it readable by you alone");

  // The walk runs beside the discovery, the handshake and the first HAS lines.
  Reporter reporter(platform().sys->sys_terminal_columns(StdStream::out));
  OfferFeed feed;
  std::thread walker([&] {
    walk_offers(
        o.paths, o.recursive, feed,
        [&](const std::vector<Offer>& found) {
          std::int64_t bytes = 0;
          for (const Offer& f : found) bytes += f.size;
          reporter.expect(static_cast<int>(found.size()), bytes);
        },
        [&](const NotOffered& n) {
          reporter.expect(1, 0);
          reporter.file_done(n.path,
                             {n.failed ? FileStatus::failed : FileStatus::skipped, n.reason, 0, 0});
        });
  });

  platform().net->net_startup();
  std::optional<Target> pc = find_pc(o);
  RunResult run;
  if (pc) {
    const int timeout_ms = o.timeout_s > 0 ? o.timeout_s * 1000 : kReplyTimeoutMs;
    RunSpec plan{*pc, o.id, *key.key, o.jobs, o.dry_run, timeout_ms};
    run = run_offers(plan, feed, reporter);
  }
  walker.join();
  if (!pc) {
    for (std::size_t i = 0; const Offer* f = feed.wait(i); ++i)
      reporter.file_done(f->path, {FileStatus::failed, "not sent: no PC", 0, f->size});
  }
  Totals t = reporter.finish(o.dry_run);
  if (!pc) return kExitSomeFailed;
  switch (run.end) {
    case RunEnd::refused: say("the PC refused this phone: " + run.message); return kExitUntrusted;
    case RunEnd::impostor:
      say(run.message + ". Stopped; nothing more was sent.");
      return kExitUntrusted;
    case RunEnd::stalled: say(run.message); return kExitSomeFailed;
    case RunEnd::done: break;
  }
  return t.failed > 0 ? kExitSomeFailed : kExitAllThere;
}

}  // namespace qn
