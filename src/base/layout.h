// Where the program keeps its files: a phone's folder under the photo folder, its partial
// folder and month folders, the state folder with each phone's received list, and the log.
// Every part that builds one of these paths builds it here, so the server, the status page
// and the verbs always name the same files. It lives in base/ because these paths need only
// host_dirs and the path separator, and intake, board, status and host all reach base/.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace qn {

// "<folder>/<phone>": where a phone's files are placed.
std::string phone_folder(const std::string& folder, std::string_view phone_name);
// "<folder>/<phone>/.partial": the phone's unfinished uploads.
std::string partial_folder(const std::string& folder, std::string_view phone_name);
// The month folder's name for t ("2024_05"), with the separator before it.
std::string month_folder(const CivilTime& t);
// True for a name month_folder makes (without its separator): four digits, '_', two digits.
bool is_month_folder_name(std::string_view name);

// "<data>/state": the folder of the received lists.
std::string state_folder();
// "<data>/state/<phone>.txt", or empty when that path is beyond the path limit.
std::string received_list_path(const std::string& phone_name);
// "<data>/quill_nest.log".
std::string log_path();
// "<data>/quill_nest.log.1": the log as it was when it reached its size limit.
std::string rotated_log_path();

}  // namespace qn
