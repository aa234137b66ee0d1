// Where the program keeps its files: a phone's folder under the photo folder, its partial
// folder and month folders, the state folder with each phone's received list, and the log.
// Every part that builds one of these paths builds it here, so the server, the status page
// and the verbs always name the same files. It lives in base/ because these paths need only
// host_dirs and the path separator, and intake, board, status and host all reach base/.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace qn {

// "<folder>/<phone>": where a phone's files are placed.
std::string phone_folder(const std::string& folder, std::string_view phone_name);
// "<folder>/<phone>/.partial": the phone's unfinished uploads.
std::string partial_folder(const std::string& folder, std::string_view phone_name);
// How month folders are laid out under a phone's folder (the month_folder setting).
enum class MonthLayout {
  flat,              // "YYYY_MM": 2024_05, side by side (the default)
  year_month,        // "YYYY/MM": 2024/05, the months in a folder per year
  year_dated_month,  // "YYYY/YYYY-MM": 2024/2024-05
};

// The layout a setting's value names: "YYYY_MM", "YYYY/MM" or "YYYY/YYYY-MM" (letters in any
// case, '\\' for '/' as well); nothing for any other value.
std::optional<MonthLayout> parse_month_layout(std::string_view value);
// The value that names layout ("YYYY/MM").
std::string_view month_layout_text(MonthLayout layout);

// The month folder's path for t under the phone folder, no separator before it: "2024_05",
// or "2024" and "05" joined by the system's separator. What the status page shows of where
// a file went, and what month_folder appends.
std::string month_subfolder(const CivilTime& t, MonthLayout layout);
// The month folder's path for t with the separator before it, to append to a phone folder.
std::string month_folder(const CivilTime& t, MonthLayout layout = MonthLayout::flat);
// True for a name month_folder makes in the flat layout (without its separator): four
// digits, '_', two digits.
bool is_month_folder_name(std::string_view name);
// True for a year folder's name: four digits.
bool is_year_folder_name(std::string_view name);
// True for the name of a month folder in the year folder year: two digits ("05"), or the
// year, '-' and two digits ("2024-05").
bool is_month_in_year_name(std::string_view year, std::string_view name);

// "<data>/state": the folder of the received lists.
std::string state_folder();
// "<data>/state/<phone>.txt", or empty when that path is beyond the path limit.
std::string received_list_path(const std::string& phone_name);
// "<data>/quill_nest.log".
std::string log_path();
// "<data>/quill_nest.log.1": the log as it was when it reached its size limit.
std::string rotated_log_path();

}  // namespace qn
