/*
 * Adds to a phone's received list the keys of stored files that the list lacks. rebuild_list_main
 * reads the options, sets the directories, loads the configuration and calls rebuild_list once for
 * each chosen phone name. rebuild_list compares the stored files with the list as loaded
 * beforehand and gathers the missing keys in memory as whole lines. It appends only when the
 * comparison is complete, so a dry run counts in the same way as a real one.
 */
#include "host/rebuild_list.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "base/dirs.h"
#include "base/layout.h"
#include "host/entry.h"
#include "host/verbs.h"
#include "intake/make_dirs.h"
#include "intake/received_list.h"
#include "intake/stored_files.h"
#include "platform/platform.h"

namespace qn {
namespace {

// Lines go out in writes of at most this many bytes, each of whole lines: a session's
// append lands between two of them, never inside a line.
constexpr std::size_t kAppendPiece = 65536;

constexpr char kUsage[] =
    "usage: quill_nest rebuild-list NAME [config path]\n"
    "       quill_nest rebuild-list --all [config path]\n"
    "Adds to a phone's received list the key of every file its folder (and its month\n"
    "folders) holds under the name it was offered by, so that the phone's next offers of\n"
    "them are answered HAVE. Keys already listed stay; nothing is removed; numbered copies\n"
    "\" (n)\" are skipped. It may run while the server runs.\n"
    "  NAME          the phone's name as in its section\n"
    "  --all         every phone of the configuration\n"
    "  --dry-run     only say how many keys would be added\n"
    "  config path   the configuration file (default: quill_nest.cfg beside the program)\n"
    "  -h, --help    print this text\n"
    "Exit status: 0 done, 1 no such phone or a list cannot be written, 2 usage error.\n";

std::string fs_error(std::uint32_t code) { return platform().sys->sys_error_text(code); }

}  // namespace

// The counts are filled in beside ok and error, because the caller prints them before it looks at
// ok. The directories must have been set by then.
RebuildResult rebuild_list(const ServerConfig& cfg, const std::string& phone_name, bool dry_run) {
  RebuildResult r;
  Fs& fs = *platform().fs;
  if (cfg.folder.empty()) {
    r.error = "no folder is set in ";
    r.error += host_dirs().config_path;
    return r;
  }
  const std::string list_path = received_list_path(phone_name);
  if (list_path.empty()) {
    r.error = "the received list's path is too long";
    return r;
  }
  const std::string phone_dir = phone_folder(cfg.folder, phone_name);
  std::optional<std::vector<StoredFile>> files = list_stored_files(cfg.folder, phone_name);
  if (!files) {
    // A phone that never sent a file has no folder, and nothing to list.
    if (!fs.fs_exists(phone_dir)) {
      // Success with every count at 0. The folder is looked for only after the listing failed, to
      // tell a missing one from one that cannot be read.
      r.ok = true;
      return r;
    }
    r.error = "cannot list ";
    r.error += phone_dir;
    return r;
  }
  // By folder, then by name, so the order of the appended keys does not depend on the order of the
  // listing.
  std::sort(files->begin(), files->end(), [](const StoredFile& a, const StoredFile& b) {
    return a.dir != b.dir ? a.dir < b.dir : a.name < b.name;
  });

  const ReceivedList list = load_received_list(phone_name);
  std::set<std::string> fresh;  // one file may stand in two month folders
  // Begins with one empty piece, so back() is valid for the first key.
  std::vector<std::string> pieces(1);
  std::string key;
  for (const StoredFile& f : *files) {
    // continue moves on to the next file; only keyed leaves the switch, with key set for the tests
    // below.
    switch (stored_file_key(f, key)) {
      case StoredKey::numbered_copy: ++r.counts.numbered; continue;
      case StoredKey::not_own_name: ++r.counts.foreign; continue;
      case StoredKey::keyed: break;
    }
    // An unterminated last line becomes a line with the first append, which puts an LF
    // before what it writes.
    if (is_received(list, key) || key == list.open_tail || fresh.count(key) > 0) {
      ++r.counts.listed;
      continue;
    }
    // A second file with this key, in another month folder, is then counted as listed and not
    // written again.
    fresh.insert(key);
    ++r.counts.added;
    // The 1 is for the LF. At 65530 bytes a key of 10 would make 65541, over 65536, so it opens a
    // new piece; at 65525 it would just fit.
    if (pieces.back().size() + key.size() + 1 > kAppendPiece) pieces.emplace_back();
    pieces.back() += key;
    pieces.back() += '\n';
  }
  // A dry run ends before the state folder or the list is touched, with added holding what would
  // be written. When no key is missing, a real run writes nothing either.
  if (dry_run || r.counts.added == 0) {
    r.ok = true;
    return r;
  }

  // The listener makes it at its start; after it was lost, this run may be the first. Its
  // name is made durable whoever made it: that run may have ended before the flush.
  const std::string state_dir = state_folder();
  if (!fs.fs_exists(state_dir)) {
    // A failure does not matter when the folder exists afterwards: another process may have made
    // it between the check and this call.
    if (const Status made = fs.fs_make_dir(state_dir); !made.ok() && !fs.fs_exists(state_dir)) {
      r.error = "cannot make ";
      r.error.append(state_dir).append(" (").append(fs_error(made.code)).append(")");
      return r;
    }
  }
  make_dirs(state_dir);
  int written = 0;
  for (const std::string& piece : pieces) {
    // The first failure ends the run. Pieces appended before it stay in the list, so a later run
    // finds their keys listed and adds only the rest.
    const AppendResult a = fs.fs_append(list_path, piece, /*line_start=*/true);
    if (!a.open.ok() || a.written != piece.size()) {
      // Counts only pieces that went out whole: if the second of three fails, added is the number
      // of keys in the first.
      r.counts.added = written;
      r.error = "cannot append to ";
      r.error.append(list_path).append(" (");
      // When the open succeeded the write itself fell short, and the status of the open has no
      // error to show.
      r.error.append(a.open.ok() ? std::string("the write stopped short") : fs_error(a.open.code));
      r.error.append(")");
      return r;
    }
    // Each key was given one LF, so the LFs of a piece number its keys.
    written += static_cast<int>(std::count(piece.begin(), piece.end(), '\n'));
  }
  r.ok = true;
  return r;
}

// args[0] is the verb, so reading starts at 1. Options may stand before or after the name and
// path; the first help option or unknown option met ends the run.
int rebuild_list_main(const std::vector<std::string>& args) {
  bool all = false, dry_run = false;
  std::vector<std::string> positional;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--all") {
      all = true;
    } else if (a == "--dry-run") {
      dry_run = true;
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      std::fprintf(stderr, "quill_nest rebuild-list: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    } else {
      // An argument with a single dash, other than -h, lands here and is taken as a name or path.
      positional.push_back(a);
    }
  }
  // The number of names expected ahead of the optional path. Without --all, NAME and a path make
  // two arguments and the path is positional[1]; with --all the path is positional[0].
  const std::size_t names = all ? 0 : 1;
  if (positional.size() < names || positional.size() > names + 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const Platform& p = platform();
  std::optional<std::string> config_arg;
  if (positional.size() > names) config_arg = positional[names];
  std::optional<std::string> exe = p.sys->sys_exe_path();
  std::optional<HostDirs> dirs;
  // When the program's own path is unknown, dirs stays empty and the message below covers that
  // case too.
  if (exe) dirs = derive_verb_dirs(*exe, config_arg);
  if (!dirs) {
    std::fputs(
        "quill_nest rebuild-list: the configuration path is too long, has no folder, or "
        "cannot be made absolute\n",
        stderr);
    return 1;
  }
  // Must come before the messages and list paths below, which take the configuration's path and
  // folders from the directories set here.
  set_host_dirs(std::move(*dirs));

  ServerConfig cfg;
  if (!load_config(cfg, ConfigFindings::quiet)) {
    std::fprintf(stderr, "quill_nest rebuild-list: cannot read %s%s\n",
                 host_dirs().config_path.c_str(), other_config_hint("rebuild-list").c_str());
    return 1;
  }
  // Sections of one name share their folder and list: each name once.
  std::vector<std::string> phones;
  for (int i = 0; i < cfg.phone_count && i < kMaxPhones; ++i) {
    const std::string& name = cfg.phones[static_cast<std::size_t>(i)].name;
    // all is tested first because --all without a path leaves positional empty, and positional[0]
    // must not be read then.
    if ((all || name == positional[0]) &&
        std::find(phones.begin(), phones.end(), name) == phones.end()) {
      phones.push_back(name);
    }
  }
  // With --all, a configuration without phones is no error: the loop below does nothing and the
  // status is 0.
  if (!all && phones.empty()) {
    std::fprintf(stderr, "quill_nest rebuild-list: %s has no phone named %s\n",
                 host_dirs().config_path.c_str(), positional[0].c_str());
    return 1;
  }
  // A phone that fails sets the status to 1, and the remaining phones are still worked on.
  int status = 0;
  for (const std::string& name : phones) {
    const RebuildResult r = rebuild_list(cfg, name, dry_run);
    const RebuildCounts& c = r.counts;
    std::printf(
        "%s: %s %d key%s to %s (%d already listed; skipped: %d numbered cop%s, %d other "
        "name%s)\n",
        name.c_str(), dry_run ? "would add" : "added", c.added, c.added == 1 ? "" : "s",
        received_list_path(name).c_str(), c.listed, c.numbered, c.numbered == 1 ? "y" : "ies",
        c.foreign, c.foreign == 1 ? "" : "s");
    if (!r.ok) {
      std::fprintf(stderr, "quill_nest rebuild-list: %s: %s\n", name.c_str(), r.error.c_str());
      status = 1;
    }
  }
  std::fflush(stdout);
  return status;
}

}  // namespace qn
