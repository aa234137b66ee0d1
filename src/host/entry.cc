#include "host/entry.h"

#include <cstdio>

#include "base/event_log.h"
#include "base/path_limit.h"
#include "base/version.h"
#include "host/add_phone.h"
#include "host/install_service.h"
#include "host/phones.h"
#include "host/rebuild_list.h"
#include "host/service.h"
#include "host/verbs.h"
#include "listener/listener.h"
#include "platform/platform.h"

namespace qn {
namespace {

// The text before the last separator; nothing when there is none.
std::optional<std::string> cut_at_last_separator(const std::string& path, char sep) {
  std::size_t at = path.rfind(sep);
  if (at == std::string::npos) return std::nullopt;
  return path.substr(0, at);
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  if (!args.empty() && args[0] == "console") cl.mode = RunMode::console;
  if (args.size() >= 2) cl.config_arg = args[1];
  return cl;
}

std::optional<HostDirs> derive_host_dirs(const std::string& exe_path, const CommandLine& cl) {
  const Platform& p = platform();
  const char sep = p.sys->sys_path_separator();
  if (!fits_path_limit(exe_path)) return std::nullopt;
  std::optional<std::string> program_dir = cut_at_last_separator(exe_path, sep);
  if (!program_dir) return std::nullopt;

  HostDirs dirs;
  dirs.program_dir = *program_dir;
  if (cl.config_arg) {
    if (cl.config_arg->empty()) return std::nullopt;
    std::optional<std::string> full = p.fs->fs_full_path(*cl.config_arg);
    if (!full) return std::nullopt;
    dirs.config_path = *full;
  } else {
    dirs.config_path = dirs.program_dir + sep + "quill_nest.cfg";
  }
  if (!fits_path_limit(dirs.config_path)) return std::nullopt;
  std::optional<std::string> data_dir = cut_at_last_separator(dirs.config_path, sep);
  if (!data_dir) return std::nullopt;
  dirs.data_dir = *data_dir;
  return dirs;
}

int host_main(const std::vector<std::string>& args) {
  // The options and verbs first; every other first argument selects the run mode as it
  // always did.
  if (!args.empty()) {
    const std::string& first = args[0];
    if (first == "--help" || first == "-h") {
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    }
    if (first == "--version") {
      std::printf("quill_nest %s\n", project_version());
      return 0;
    }
    if (first == "add-phone") return add_phone_main(args);
    if (first == "remove-phone") return remove_phone_main(args);
    if (first == "rekey-phone") return rekey_phone_main(args);
    if (first == "list-phones") return list_phones_main(args);
    if (first == "check-config") return check_config_main(args);
    if (first == "rebuild-list") return rebuild_list_main(args);
    if (first == "install-service") return install_service_main(args);
    if (first == "allow-public") return allow_public_main(args);
    if (first == "stop-service") return stop_service_main(args);
    if (first == "uninstall-service") return uninstall_service_main(args);
  }

  const Platform& p = platform();
  CommandLine cl = parse_command_line(args);
  std::optional<std::string> exe = p.sys->sys_exe_path();
  std::optional<HostDirs> dirs;
  if (exe) dirs = derive_host_dirs(*exe, cl);
  if (!dirs) {
    std::fprintf(stderr,
                 "quill_nest: cannot start: the program path or the configuration path is "
                 "longer than %d characters, has no folder, or cannot be made absolute\n",
                 static_cast<int>(kPathMaxUnits));
    return 1;
  }
  set_host_dirs(std::move(*dirs));

  if (cl.mode == RunMode::console) {
    std::puts("quill_nest running, Ctrl+C to stop");
    // Flushed at once so the line shows even when output is redirected.
    std::fflush(stdout);
    // A person at the console sees what the log is told.
    set_log_mirror(true);
    run_server();
    return 0;
  }
  if (p.svc->svc_dispatch(&service_main)) return 0;
  std::puts(p.svc->svc_not_a_service_hint());
  return 1;
}

}  // namespace qn
