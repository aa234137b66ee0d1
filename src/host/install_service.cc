#include "host/install_service.h"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "config/config.h"
#include "host/entry.h"
#include "host/verbs.h"
#include "platform/platform.h"
#include "status/server.h"

namespace qn {
namespace {

void print_notes(const std::vector<std::string>& notes) {
  for (const std::string& n : notes) std::fprintf(stderr, "quill_nest: note: %s\n", n.c_str());
}

// The Start menu's shortcut to the status page, at the port the configuration gives it now,
// or none while the page is off; a later change of status_port needs another install-service.
void write_status_shortcut(const ServerConfig& cfg, std::vector<std::string>& notes) {
  const Platform& p = platform();
  const std::optional<std::string> dir = p.sys->sys_common_programs_dir();
  if (!dir) return;
  std::string path = *dir;
  path += p.sys->sys_path_separator();
  path += "quill_nest status.url";
  const auto cannot = [&](const std::string& why) {
    std::string note = "cannot write the status page's shortcut ";
    note += path;
    note += " (";
    note += why;
    note += ")";
    notes.push_back(std::move(note));
  };
  // Written anew, never appended to an older one.
  const Status removed = p.fs->fs_remove(path);
  if (!removed.ok() && removed.err != Err::not_found) {
    return cannot(p.sys->sys_error_text(removed.code));
  }
  const int port = status_page_port(cfg);
  if (port == 0) {
    notes.push_back(
        "the status page is off (status_port), so the Start menu has no shortcut to it");
    return;
  }
  std::string text = "[InternetShortcut]\r\nURL=http://";
  text += kStatusAddress;
  text += ":";
  text += std::to_string(port);
  text += "/\r\n";
  const AppendResult r = p.fs->fs_append(path, text, false);
  if (!r.open.ok()) return cannot(p.sys->sys_error_text(r.open.code));
  if (r.written != text.size()) cannot("written in part");
}

// The same port for the tray icons, which cannot read the locked configuration; 0 tells
// them the page is off.
void publish_status_port(const ServerConfig& cfg, std::vector<std::string>& notes) {
  const Platform& p = platform();
  const int port = status_page_port(cfg);
  const Status st = p.svc->svc_publish_status_port(static_cast<std::uint16_t>(port & 0xFFFF));
  if (st.ok()) return;
  std::string note = "cannot record the status port for the tray icons (";
  note += p.sys->sys_error_text(st.code);
  note += ")";
  notes.push_back(std::move(note));
}

// The verbs run without a path find the service's configuration through this record.
void publish_config_path(const std::string& path, std::vector<std::string>& notes) {
  const Platform& p = platform();
  const Status st = p.svc->svc_publish_config_path(path);
  if (st.ok()) return;
  std::string note = "cannot record the configuration's path for the commands run without one (";
  note += p.sys->sys_error_text(st.code);
  note += ")";
  notes.push_back(std::move(note));
}

}  // namespace

std::string service_command_line(const std::string& exe_path, const std::string& config_path) {
  // Neither path can hold a quote, and neither ends in a separator, so plain quoting is
  // read back unchanged by the argument splitter.
  return "\"" + exe_path + "\" service \"" + config_path + "\"";
}

int install_service_main(const std::vector<std::string>& args) {
  const Platform& p = platform();
  VerbArgs va;
  if (std::optional<int> done = parse_verb_args(args, va)) return *done;
  if (std::optional<std::string> how = p.svc->svc_registered_elsewhere()) {
    std::fprintf(stderr, "quill_nest install-service: %s\n", how->c_str());
    return 1;
  }
  if (!enter_verb_dirs("install-service", va.config_arg)) return 1;
  const HostDirs& dirs = host_dirs();
  const std::optional<std::string> exe = p.sys->sys_exe_path();
  print_config_notes("install-service");

  // The firewall opens the port the configuration names now (its default when there is no
  // file yet); a later change of port needs another install-service.
  ServerConfig cfg;
  load_config(cfg);
  ServiceRegistration reg;
  reg.command_line = service_command_line(*exe, dirs.config_path);
  reg.exe_path = *exe;
  reg.config_dir = dirs.data_dir;
  reg.port = cfg.port & 0xFFFF;
  std::vector<std::string> notes;
  Status st = p.svc->svc_install(reg, notes);
  if (st.ok()) {
    write_status_shortcut(cfg, notes);
    publish_status_port(cfg, notes);
    publish_config_path(dirs.config_path, notes);
  }
  print_notes(notes);
  if (!st.ok()) {
    std::fprintf(stderr, "quill_nest install-service: cannot register the service (%s)\n",
                 p.sys->sys_error_text(st.code).c_str());
    return 1;
  }
  std::printf("Registered the service quill_nest: %s\n", reg.command_line.c_str());
  return 0;
}

int allow_public_main(const std::vector<std::string>& args) {
  const Platform& p = platform();
  VerbArgs va;
  if (std::optional<int> done = parse_verb_args(args, va)) return *done;
  if (!enter_verb_dirs("allow-public", va.config_arg)) return 1;
  const std::optional<std::string> exe = p.sys->sys_exe_path();
  if (!exe) {
    std::fputs("quill_nest allow-public: cannot find the program's own path\n", stderr);
    return 1;
  }
  ServerConfig cfg;
  load_config(cfg);
  ServiceRegistration reg;
  reg.exe_path = *exe;
  reg.port = cfg.port & 0xFFFF;
  std::vector<std::string> notes;
  const Status st = p.svc->svc_allow_public(reg, true, notes);
  print_notes(notes);
  if (!st.ok()) {
    std::fprintf(stderr, "quill_nest allow-public: cannot change the firewall rules (%s)\n",
                 st.code != 0 ? p.sys->sys_error_text(st.code).c_str()
                              : "this system has no public networks");
    return 1;
  }
  std::printf("quill_nest takes phones of the local subnet on public networks too (port %d)\n",
              reg.port);
  return 0;
}

namespace {

int stop_or_remove(bool remove) {
  const Platform& p = platform();
  if (std::optional<std::string> how = p.svc->svc_registered_elsewhere()) {
    std::fprintf(stderr, "quill_nest %s: %s\n", remove ? "uninstall-service" : "stop-service",
                 how->c_str());
    return 1;
  }
  std::vector<std::string> notes;
  Status st = p.svc->svc_uninstall(remove, notes);
  // The tray icons' status port goes with the service; a service that stays keeps it.
  if (st.ok() && remove) {
    const auto note_failed = [&](const Status& removed, const char* what) {
      if (removed.ok()) return;
      notes.push_back(std::string("cannot remove ") + what + " (" +
                      p.sys->sys_error_text(removed.code) + ")");
    };
    note_failed(p.svc->svc_publish_status_port(std::nullopt),
                "the status port recorded for the tray icons");
    note_failed(p.svc->svc_publish_config_path(std::nullopt),
                "the configuration's path recorded for the commands");
  }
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

int stop_service_main(const std::vector<std::string>& args) {
  VerbArgs va;
  if (std::optional<int> done = parse_verb_args(args, va)) return *done;
  return stop_or_remove(false);
}

int uninstall_service_main(const std::vector<std::string>& args) {
  VerbArgs va;
  if (std::optional<int> done = parse_verb_args(args, va)) return *done;
  return stop_or_remove(true);
}

}  // namespace qn
