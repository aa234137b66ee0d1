/*
 * Checks which hints follow from a PC's facts (listen address, uptime, phones, probes, sessions,
 * networks) when phones may not reach it. Each table row starts from the facts of quiet(), mostly
 * with a few fields changed through with(), and passes them to reach_hints. causes() and names()
 * then reduce the hints to one string, so a row pins their number and order as well as their kind.
 * The remaining tests fix the wording for a Public network, the cause names and which addresses
 * count as loopback.
 */
#include "config/reach_hints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qn {
namespace {

// A PC on 0.0.0.0:8737 with two phones, up for ten minutes, nothing arrived yet.
ReachFacts quiet() {
  // These facts alone yield udp_blocked, so a row that expects something else must change whatever
  // silences or replaces that cause.
  ReachFacts f;
  f.listen_ip = "0.0.0.0";
  f.port = 8737;
  f.uptime_s = 600;
  f.phones = 2;
  return f;
}

// Takes a plain function pointer, so only lambdas without captures fit. Each call edits its own
// copy, and no row sees another's changes.
ReachFacts with(void (*change)(ReachFacts&)) {
  ReachFacts f = quiet();
  change(f);
  return f;
}

std::vector<ReachCause> causes(const std::vector<ReachHint>& hints) {
  std::vector<ReachCause> out;
  for (const ReachHint& h : hints) out.push_back(h.cause);
  return out;
}

// Joins the names with commas in the order given, or returns "none" for an empty list, so a failed
// comparison prints readable causes instead of enum values.
std::string names(const std::vector<ReachCause>& cs) {
  std::string out;
  for (ReachCause c : cs) out += std::string(out.empty() ? "" : ",") + reach_cause_name(c);
  return out.empty() ? "none" : out;
}

using C = ReachCause;

TEST(ReachHints, EachCauseFromWhatArrived) {
  struct Row {
    const char* what;
    ReachFacts facts;
    std::vector<ReachCause> want;
    const char* has;  // in the first hint's text
  } rows[] = {
      {"phones connect by address, no probe: nothing about probes",
       with([](ReachFacts& f) { f.sessions = 3; }),
       {},
       ""},
      {"probes and connections",
       with(
           [](ReachFacts& f) { f.probes = 4, f.last_probe_from = "192.168.1.20", f.sessions = 1; }),
       {},
       ""},
      {"probes, no connection: TCP",
       with([](ReachFacts& f) { f.probes = 2, f.last_probe_from = "192.168.1.20"; }),
       {C::tcp_blocked},
       "block TCP port 8737."},
      {"listen_ip loopback, probe from the network",
       with([](ReachFacts& f) {
         f.listen_ip = "127.0.0.1", f.probes = 1, f.last_probe_from = "192.168.1.20";
       }),
       {C::listen_loopback},
       "came from 192.168.1.20), but listen_ip = 127.0.0.1"},
      {"listen_ip loopback, probes from this PC only: the port's firewall",
       with([](ReachFacts& f) {
         f.listen_ip = "127.0.0.1", f.probes = 1, f.last_probe_from = "127.0.0.1";
       }),
       {C::tcp_blocked},
       "TCP port 8737"},
      {"listen_ip loopback, a phone connected anyway (this PC's own sender)",
       with([](ReachFacts& f) {
         f.listen_ip = "127.0.0.1", f.probes = 1, f.last_probe_from = "10.0.0.3", f.sessions = 1;
       }),
       {},
       ""},
      {"listen_ip one address, probe from another network",
       with([](ReachFacts& f) {
         f.listen_ip = "192.168.1.5", f.probes = 1, f.last_probe_from = "10.0.0.7";
       }),
       {C::listen_elsewhere},
       "listen_ip = 192.168.1.5 takes connections on that one address"},
      {"listen_ip one address, probe from its own network: TCP",
       with([](ReachFacts& f) {
         f.listen_ip = "192.168.1.5", f.probes = 1, f.last_probe_from = "192.168.1.77";
       }),
       {C::tcp_blocked},
       "TCP port 8737"},
      {"nothing at all for long: UDP", quiet(), {C::udp_blocked}, "block UDP port 8737"},
      {"nothing yet, just started", with([](ReachFacts& f) { f.uptime_s = 30; }), {}, ""},
      {"nothing, but no phone to wait for", with([](ReachFacts& f) { f.phones = 0; }), {}, ""},
      {"a Public network explains the silence",
       with([](ReachFacts& f) {
         // Without the Public network these facts would give udp_blocked. Its hint replaces that
         // one, and the private network adds none.
         f.networks = {{"Home", NetCategory::private_net}, {"Cafe 5G", NetCategory::public_net}};
       }),
       {C::public_network},
       "Windows treats the network \"Cafe 5G\" as Public"},
      {"a Public network explains probes without connections",
       with([](ReachFacts& f) {
         f.networks = {{"Cafe 5G", NetCategory::public_net}};
         f.probes = 1, f.last_probe_from = "192.168.1.20";
       }),
       {C::public_network},
       "so it blocks phones"},
      {"Public and loopback: both stand",
       with([](ReachFacts& f) {
         f.networks = {{"Cafe 5G", NetCategory::public_net}};
         f.listen_ip = "127.0.0.1", f.probes = 1, f.last_probe_from = "192.168.1.20";
       }),
       {C::public_network, C::listen_loopback},
       "Public"},
      {"Public while phones connect: still said",
       with([](ReachFacts& f) {
         // A session silences the blocked-port and loopback causes in the rows above, but not this
         // one.
         f.networks = {{"Cafe 5G", NetCategory::public_net}}, f.sessions = 1;
       }),
       {C::public_network},
       "Public"},
      {"Public, but allowed there",
       with([](ReachFacts& f) {
         f.networks = {{"Cafe 5G", NetCategory::public_net}}, f.public_allowed = true;
       }),
       {C::udp_blocked},
       "UDP"},
      {"two Public networks, each named",
       with([](ReachFacts& f) {
         // One hint per Public network, in list order, so the first text must name A.
         f.networks = {{"A", NetCategory::public_net}, {"B", NetCategory::public_net}};
       }),
       {C::public_network, C::public_network},
       "\"A\""},
      {"domain and unknown networks say nothing",
       with([](ReachFacts& f) {
         // The session is needed here: without it, quiet()'s ten silent minutes would give
         // udp_blocked.
         f.networks = {{"Corp", NetCategory::domain}, {"?", NetCategory::unknown}}, f.sessions = 1;
       }),
       {},
       ""},
      {"a sender that is no address is nobody",
       with(
           [](ReachFacts& f) { f.listen_ip = "127.0.0.1", f.probes = 1, f.last_probe_from = "?"; }),
       {C::tcp_blocked},
       "TCP"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::vector<ReachHint> got = reach_hints(r.facts);
    EXPECT_EQ(names(causes(got)), names(r.want));
    for (const ReachHint& h : got) {
      // Checked on every hint, since r.has looks at the first one only.
      EXPECT_EQ(h.text.find("no discovery probe"), std::string::npos) << h.text;
    }
    // got[0] needs a hint to exist. A hint that is wrongly absent has already failed the
    // comparison of names.
    if (!got.empty()) {
      EXPECT_NE(got[0].text.find(r.has), std::string::npos) << got[0].text;
    }
  }
}

TEST(ReachHints, ThePublicNetworksWords) {
  EXPECT_EQ(public_network_text("Wi-Fi 2"),
            "Windows treats the network \"Wi-Fi 2\" as Public, so it blocks phones. Make it "
            "Private in Settings, or allow quill_nest on public networks");
}

TEST(ReachHints, NamesReadBackAndLoopbackIsAllOf127) {
  // The list is written by hand, so a new cause is covered only once it is added here.
  for (C c : {C::public_network, C::listen_loopback, C::listen_elsewhere, C::tcp_blocked,
              C::udp_blocked}) {
    EXPECT_EQ(reach_cause_of(reach_cause_name(c)), c) << reach_cause_name(c);
  }
  EXPECT_FALSE(reach_cause_of("firewall").has_value());
  EXPECT_EQ(std::string(net_category_name(NetCategory::public_net)), "public");
  EXPECT_EQ(std::string(net_category_name(NetCategory::unknown)), "unknown");
  for (const char* yes : {"127.0.0.1", "127.1.2.3", "127.255.255.255"}) {
    EXPECT_TRUE(is_loopback_ipv4(yes)) << yes;
  }
  // Near misses: 127 in the second octet, three parts, an octet over 255, a trailing blank, a host
  // name and an empty string.
  for (const char* no : {"0.0.0.0", "128.0.0.1", "10.127.0.1", "127.0.0", "127.0.0.256",
                         "127.0.0.1 ", "localhost", ""}) {
    EXPECT_FALSE(is_loopback_ipv4(no)) << no;
  }
}

}  // namespace
}  // namespace qn
