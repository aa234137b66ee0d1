#include "sender/send_main.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/version.h"
#include "platform/no_destructor.h"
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

// One line: what was wrong and where the rest is, never the whole usage text.
int usage(const std::string& error) {
  say(error + " (" + kSendHelpHint + ")");
  return kExitUsage;
}

// What a stop request finds: the run's reporter once there is one.
std::atomic<Reporter*> g_reporter{nullptr};
std::atomic<bool> g_dry_run{false};

// On the platform's own thread. The sessions are left where they are: the PC keeps what it
// has received of a file, and the next run resumes there.
void on_stop(Interrupt kind) {
  if (Reporter* r = g_reporter.load()) r->interrupt(g_dry_run.load());
  std::_Exit(kind == Interrupt::interrupt ? kExitInterrupted : kExitTerminated);
}

// The PC's dotted address and port, from --to or the probe; nothing, with error saying why.
std::optional<Target> find_pc(const SendOptions& o, std::string& error) {
  if (o.discover) return discover_pc(o.probe_addr, o.port ? o.port : kDefaultPort, error);
  std::optional<Target> t = parse_target(o.to, kDefaultPort);
  std::optional<std::string> ip = platform().net->net_resolve(t->host);
  if (!ip) {
    error = "cannot find the address of " + t->host;
    return std::nullopt;
  }
  t->host = *ip;
  return t;
}

}  // namespace

int send_main(const std::vector<std::string>& args) {
  Sys& sys = *platform().sys;
  ParsedArgs parsed = parse_send_args(args);
  if (parsed.help) {
    sys.sys_write(StdStream::out, kSendUsage);
    return kExitAllThere;
  }
  if (parsed.version) {
    sys.sys_write(StdStream::out, std::string("quill_send ").append(project_version()) + "\n");
    return kExitAllThere;
  }
  if (!parsed.options) return usage(parsed.error);
  const SendOptions& o = *parsed.options;
  // Before any thread starts, so that every thread leaves the stop requests to the watcher.
  sys.sys_watch_stop_requests(on_stop);

  KeyRead key = read_key(o.key_file);
  if (!key.key) {
    say(key.error);
    return kExitUsage;
  }
  if (key.others_may_read)
    say("warning: other users of this computer can read the key file " + o.key_file +
        "; make it readable by you alone");

  // Never destroyed: a stop request may still be writing through it while main returns.
  static NoDestructor<Reporter> reporter_storage(
      o.output == OutputMode::normal ? sys.sys_terminal_columns(StdStream::out) : std::nullopt, 0,
      0, o.output);
  Reporter& reporter = *reporter_storage;
  g_dry_run = o.dry_run;
  g_reporter = &reporter;

  // The walk runs beside the discovery, the handshake and the first HAS lines.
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
  std::string error;
  std::optional<Target> pc = find_pc(o, error);
  RunResult run;
  if (pc) {
    const int timeout_ms = o.timeout_s > 0 ? o.timeout_s * 1000 : kReplyTimeoutMs;
    RunPlan plan{*pc, o.id, *key.key, o.jobs, o.dry_run, timeout_ms, o.connect_timeout_s * 1000};
    run = run_offers(plan, feed, reporter);
  } else {
    feed.stop();  // nothing will be sent: the walk may give up
  }
  walker.join();
  // A PC that cannot be reached is one line, however many files there are.
  if (!pc || run.end == RunEnd::unreachable) {
    if (pc) error = run.message;
    reporter.abandon(o.dry_run, error);
    say(error);
    return kExitSomeFailed;
  }
  int status = kExitAllThere;
  switch (run.end) {
    case RunEnd::refused:
      error = "the PC refused this phone: " + run.message;
      status = kExitUntrusted;
      reporter.refuse_unsettled();
      break;
    case RunEnd::impostor:
      error = run.message + ". Stopped; nothing more was sent.";
      status = kExitUntrusted;
      break;
    case RunEnd::stalled:
      error = run.message;
      status = kExitSomeFailed;
      break;
    case RunEnd::done:
    case RunEnd::unreachable: break;
  }
  Totals t = reporter.finish(o.dry_run, error);
  if (!error.empty()) say(error);
  if (status == kExitAllThere && t.failed > 0) status = kExitSomeFailed;
  return status;
}

}  // namespace qn
