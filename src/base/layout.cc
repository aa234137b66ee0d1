#include "base/layout.h"

#include <cstdio>

#include "base/dirs.h"
#include "base/path_limit.h"
#include "platform/platform.h"

namespace qn {
namespace {

char sep() { return platform().sys->sys_path_separator(); }

}  // namespace

std::string phone_folder(const std::string& folder, std::string_view phone_name) {
  std::string path = folder;
  path += sep();
  path += phone_name;
  return path;
}

std::string partial_folder(const std::string& folder, std::string_view phone_name) {
  std::string path = phone_folder(folder, phone_name);
  path += sep();
  path += ".partial";
  return path;
}

std::string month_folder(const CivilTime& t) {
  char month[32];
  std::snprintf(month, sizeof month, "%c%04d_%02d", sep(), t.year, t.month);
  return month;
}

bool is_month_folder_name(std::string_view name) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return name.size() == 7 && digit(name[0]) && digit(name[1]) && digit(name[2]) && digit(name[3]) &&
         name[4] == '_' && digit(name[5]) && digit(name[6]);
}

std::string state_folder() {
  std::string path = host_dirs().data_dir;
  path += sep();
  path += "state";
  return path;
}

std::string received_list_path(const std::string& phone_name) {
  std::string path = state_folder();
  path += sep();
  path += phone_name;
  path += ".txt";
  if (!fits_path_limit(path)) return {};
  return path;
}

std::string log_path() {
  std::string path = host_dirs().data_dir;
  path += sep();
  path += "quill_nest.log";
  return path;
}

std::string rotated_log_path() { return log_path() + ".1"; }

}  // namespace qn
