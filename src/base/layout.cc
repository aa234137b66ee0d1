/*
 * Builds each path as text from a base folder, the system's separator and fixed names. The phone
 * paths nest, partial_folder extending phone_folder, while the state and log paths start from
 * host_dirs(), so the directories must be set before those are asked for. The month functions turn
 * a time into a folder name, and the name tests further down recognise such names again.
 */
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

// The value is folded to capitals and '/', then compared with each layout's own text, so "yyyy\mm"
// becomes "YYYY/MM" and gives year_month. Blanks are not trimmed here: a value with one at either
// end matches nothing.
std::optional<MonthLayout> parse_month_layout(std::string_view value) {
  auto upper = [](char c) {
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    return c == '\\' ? '/' : c;
  };
  std::string v;
  for (char c : value) v += upper(c);
  for (MonthLayout l :
       {MonthLayout::flat, MonthLayout::year_month, MonthLayout::year_dated_month}) {
    if (v == month_layout_text(l)) return l;
  }
  return std::nullopt;
}

std::string_view month_layout_text(MonthLayout layout) {
  switch (layout) {
    case MonthLayout::year_month: return "YYYY/MM";
    case MonthLayout::year_dated_month: return "YYYY/YYYY-MM";
    case MonthLayout::flat: break;
  }
  return "YYYY_MM";
}

std::string month_subfolder(const CivilTime& t, MonthLayout layout) {
  char month[48];
  switch (layout) {
    case MonthLayout::year_month:
      std::snprintf(month, sizeof month, "%04d%c%02d", t.year, sep(), t.month);
      break;
    case MonthLayout::year_dated_month:
      std::snprintf(month, sizeof month, "%04d%c%04d-%02d", t.year, sep(), t.year, t.month);
      break;
    case MonthLayout::flat: std::snprintf(month, sizeof month, "%04d_%02d", t.year, t.month); break;
  }
  return month;
}

std::string month_folder(const CivilTime& t, MonthLayout layout) {
  // sep() is a char and the right side a std::string, so '+' joins text: May 2024 in the flat
  // layout gives the separator and then "2024_05".
  return sep() + month_subfolder(t, layout);
}

namespace {

bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

}  // namespace

bool is_month_folder_name(std::string_view name) {
  // The length is tested first because name[4] and substr(5) rely on it.
  return name.size() == 7 && digits(name.substr(0, 4)) && name[4] == '_' && digits(name.substr(5));
}

bool is_year_folder_name(std::string_view name) { return name.size() == 4 && digits(name); }

// The month's range is not checked, so "13" passes. Under "2024" the name "2024-05" passes, under
// "2023" it does not.
bool is_month_in_year_name(std::string_view year, std::string_view name) {
  if (name.size() == 2) return digits(name);
  return name.size() == 7 && name.substr(0, 4) == year && name[4] == '-' && digits(name.substr(5));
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
