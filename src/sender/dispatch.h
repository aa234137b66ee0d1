// A run: the offers shared out over one or more sessions, first asked about, then sent.
#pragma once

#include <string>
#include <vector>

#include "sender/link.h"
#include "sender/offers.h"
#include "sender/options.h"
#include "sender/report.h"

namespace qn {

constexpr int kReconnects = 2;  // new sessions a job opens after its connection broke
// Sessions in a row that reached the PC and were lost before it answered about any file:
// then the run stops, so a PC that stalls every session costs a few deadlines, not one per
// file.
constexpr int kFruitlessSessionsMax = 3;

enum class RunEnd {
  done,         // every offer has a result
  refused,      // the PC refused this phone; message holds its NO line
  impostor,     // the PC could not prove itself or signed wrongly; message says which
  stalled,      // sessions in a row were lost without an answer; message says so in one line
  unreachable,  // no connection to the PC could be made at all; message says why in one line
};

struct RunResult {
  RunEnd end = RunEnd::done;
  std::string message;
};

struct RunPlan {
  Target target;  // resolved: a dotted-decimal address
  std::string id;
  std::string key;
  int jobs = 1;
  bool dry_run = false;
  int timeout_ms = kReplyTimeoutMs;            // the PC's time for the handshake and for each reply
  int connect_timeout_ms = kConnectTimeoutMs;  // the PC's time to take each connection
};

// Every offer of the feed gets exactly one result through reporter. One session asks about
// the offers with pipelined HAS while the walk goes on; jobs sessions then send the missing
// files from one queue. A refusal, a failed proof, kFruitlessSessionsMax sessions in a row
// lost without an answer, or a PC that took no connection of the run at all (refused a few
// times, or not taken in time once) stop every job and the walk; the offers left without a
// result then get none.
RunResult run_offers(const RunPlan& plan, OfferFeed& feed, Reporter& reporter);

}  // namespace qn
