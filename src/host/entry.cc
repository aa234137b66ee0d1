#include "host/entry.h"

#include <cstdio>

#include "base/event_log.h"
#include "base/path_limit.h"
#include "base/system_events.h"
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
  // A separator at the very start gives an empty text, not nothing; adding the separator back then
  // names the root again.
  if (at == std::string::npos) return std::nullopt;
  return path.substr(0, at);
}

// "No such file or directory (errno 2)": the system's words with the code.
std::string error_in_words(std::uint32_t code) {
  Sys& sys = *platform().sys;
  std::string words = sys.sys_error_words(code);
  if (words.empty()) return sys.sys_error_text(code);
  return words.append(" (").append(sys.sys_error_text(code)).append(")");
}

// The configuration as a command's argument, quoted when it holds a blank.
std::string as_argument(const std::string& path) {
  return path.find(' ') == std::string::npos ? path : "\"" + path + "\"";
}

// The program's own file name, as a person types it at the prompt.
std::string program_name() {
  const Platform& p = platform();
  const std::optional<std::string> exe = p.sys->sys_exe_path();
  const std::size_t cut = exe ? exe->rfind(p.sys->sys_path_separator()) : std::string::npos;
  return cut == std::string::npos ? std::string("quill_nest") : exe->substr(cut + 1);
}

// "quill_nest console PATH" with the installed configuration, when the program is installed
// in a system folder and the service's configuration is known: the console command that
// works there (for an administrator, as the service's account where the system has words
// for that). Nothing otherwise.
std::optional<std::string> installed_console_command() {
  const Platform& p = platform();
  const std::optional<std::string> exe = p.sys->sys_exe_path();
  if (!exe) return std::nullopt;
  const std::size_t cut = exe->rfind(p.sys->sys_path_separator());
  if (cut == std::string::npos || !p.sys->sys_is_system_folder(exe->substr(0, cut))) {
    return std::nullopt;
  }
  const std::optional<std::string> cfg = p.svc->svc_installed_config_path();
  if (!cfg || cfg->empty()) return std::nullopt;
  std::string cmd = program_name() + " console " + as_argument(*cfg);
  // Run by an administrator the console would make its state and the phones' folders the
  // administrator's, which the service's own account then cannot write.
  if (p.sys->sys_is_administrator()) {
    const std::optional<std::string> as = p.svc->svc_as_service_account();
    if (as && !as->empty()) cmd = *as + " " + cmd;
  }
  return cmd;
}

// Console mode's one line for a configuration it cannot read, printed at the first failed
// load and again only when what stands in the way changes (or after it was read meanwhile).
// The listener thread alone calls it.
void tell_config_wait(bool read) {
  static std::string last;
  if (read) {
    last.clear();
    return;
  }
  const Platform& p = platform();
  const std::string& path = host_dirs().config_path;
  Status st;
  File f = p.fs->fs_open_read(path, &st);
  if (f.valid()) {
    // Readable again a moment after the load failed; the next load takes it.
    p.fs->fs_close(f);
    return;
  }
  std::string line = "waiting for the configuration " + path + ": " + error_in_words(st.code);
  if (line == last) return;
  last = line;
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The service main of a start that must not run the server (see system_folder_refusal):
// the service manager and the system log hear why, and nothing is written.
void refused_service_main() {
  const Platform& p = platform();
  p.svc->svc_report(SvcState::running);
  set_system_events(true);
  if (std::optional<std::string> why = system_folder_refusal(host_dirs())) {
    report_system_event(SystemEvent::stopped, *why);
  }
  p.svc->svc_report(SvcState::stopped);
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  if (!args.empty() && args[0] == "console") cl.mode = RunMode::console;
  // The second argument is kept whatever the first one is, so service mode takes a configuration
  // path just as console mode does.
  if (args.size() >= 2) cl.config_arg = args[1];
  return cl;
}

// Without an argument, /opt/q/quill_nest gives /opt/q as program and data directory and
// /opt/q/quill_nest.cfg as configuration. With the argument /etc/q/a.cfg the data directory
// becomes /etc/q, while the program directory stays.
std::optional<HostDirs> derive_host_dirs(const std::string& exe_path, const CommandLine& cl) {
  const Platform& p = platform();
  const char sep = p.sys->sys_path_separator();
  if (!fits_path_limit(exe_path)) return std::nullopt;
  std::optional<std::string> program_dir = cut_at_last_separator(exe_path, sep);
  if (!program_dir) return std::nullopt;

  HostDirs dirs;
  dirs.program_dir = *program_dir;
  if (cl.config_arg) {
    // An empty argument is refused, not treated as absent, so it does not fall back to the default
    // file.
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

std::optional<HostDirs> derive_verb_dirs(const std::string& exe_path,
                                         const std::optional<std::string>& config_arg) {
  CommandLine cl;
  cl.config_arg = config_arg;
  std::optional<HostDirs> beside = derive_host_dirs(exe_path, cl);
  if (config_arg || !beside) return beside;
  const Platform& p = platform();
  if (p.fs->fs_exists(beside->config_path)) return beside;
  std::optional<std::string> installed = p.svc->svc_installed_config_path();
  if (!installed || installed->empty()) return beside;
  cl.config_arg = std::move(installed);
  std::optional<HostDirs> dirs = derive_host_dirs(exe_path, cl);
  return dirs ? dirs : beside;
}

std::optional<std::string> system_folder_refusal(const HostDirs& dirs) {
  if (!platform().sys->sys_is_system_folder(dirs.data_dir)) return std::nullopt;
  std::string why = "quill_nest: not started: its log and its state folder would go into ";
  why += dirs.data_dir;
  why += ", a folder of the system's programs; name a configuration file in a folder of its own";
  const std::optional<std::string> cmd = installed_console_command();
  why += ", as in: " + cmd.value_or(program_name() + " console PATH");
  return why;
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

  // Read as a configuration path it would start a server; the person asked for the help.
  if (args.size() >= 2 && args[0] == "console" && (args[1] == "--help" || args[1] == "-h")) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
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
  const std::optional<std::string> refusal = system_folder_refusal(host_dirs());

  if (cl.mode == RunMode::console) {
    if (refusal) {
      std::fprintf(stderr, "%s\n", refusal->c_str());
      return 1;
    }
    std::puts("quill_nest running, Ctrl+C to stop");
    // Flushed at once so the line shows even when output is redirected.
    std::fflush(stdout);
    // A person at the console sees what the log is told, and what the server waits for.
    set_log_mirror(true);
    set_config_load_watch(&tell_config_wait);
    run_server();
    return 0;
  }
  if (p.svc->svc_dispatch(refusal ? &refused_service_main : &service_main)) return refusal ? 1 : 0;
  std::string hint = p.svc->svc_not_a_service_hint();
  // Installed, the plain console command would stop at the refusal above.
  if (std::optional<std::string> cmd = installed_console_command()) {
    const std::size_t at = hint.rfind(": ");
    if (at != std::string::npos) hint = hint.substr(0, at + 2) + *cmd;
  }
  std::puts(hint.c_str());
  return 1;
}

}  // namespace qn
