#include "host/install_service.h"

#include <cstdio>
#include <optional>

#include "config/config.h"
#include "host/entry.h"
#include "platform/platform.h"

namespace qn {
namespace {

void print_notes(const std::vector<std::string>& notes) {
  for (const std::string& n : notes) std::fprintf(stderr, "quill_nest: note: %s\n", n.c_str());
}

}  // namespace

std::string service_command_line(const std::string& exe_path, const std::string& config_path) {
  // Neither path can hold a quote, and neither ends in a separator, so plain quoting is
  // read back unchanged by the argument splitter.
  return "\"" + exe_path + "\" service \"" + config_path + "\"";
}

int install_service_main(const std::vector<std::string>& args) {
  const Platform& p = platform();
  CommandLine cl;
  if (args.size() >= 2) cl.config_arg = args[1];
  std::optional<std::string> exe = p.sys->sys_exe_path();
  std::optional<HostDirs> dirs;
  if (exe) dirs = derive_host_dirs(*exe, cl);
  if (!dirs) {
    std::fprintf(stderr,
                 "quill_nest install-service: the configuration path is too long, has "
                 "no folder, or cannot be made absolute\n");
    return 1;
  }
  set_host_dirs(*dirs);

  // The firewall opens the port the configuration names now (its default when there is no
  // file yet); a later change of port needs another install-service.
  ServerConfig cfg;
  load_config(cfg);
  ServiceRegistration reg;
  reg.command_line = service_command_line(*exe, dirs->config_path);
  reg.exe_path = *exe;
  reg.config_dir = dirs->data_dir;
  reg.port = cfg.port & 0xFFFF;
  std::vector<std::string> notes;
  Status st = p.svc->svc_install(reg, notes);
  print_notes(notes);
  if (!st.ok()) {
    std::fprintf(stderr, "quill_nest install-service: cannot register the service (%s)\n",
                 p.sys->sys_error_text(st.code).c_str());
    return 1;
  }
  std::printf("Registered the service quill_nest: %s\n", reg.command_line.c_str());
  return 0;
}

namespace {

int stop_or_remove(bool remove) {
  const Platform& p = platform();
  std::vector<std::string> notes;
  Status st = p.svc->svc_uninstall(remove, notes);
  print_notes(notes);
  if (!st.ok()) {
    std::fprintf(stderr, "quill_nest %s: cannot %s the service (%s)\n",
                 remove ? "uninstall-service" : "stop-service", remove ? "remove" : "stop",
                 p.sys->sys_error_text(st.code).c_str());
    return 1;
  }
  std::puts(remove ? "Removed the service quill_nest" : "Stopped the service quill_nest");
  return 0;
}

}  // namespace

int stop_service_main(const std::vector<std::string>&) { return stop_or_remove(false); }

int uninstall_service_main(const std::vector<std::string>&) { return stop_or_remove(true); }

}  // namespace qn
