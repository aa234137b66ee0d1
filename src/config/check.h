// What a configuration file holds that the server ignores or reads differently than it
// looks: `quill_nest check-config`, the notes of add-phone and install-service, and the
// status page's list of them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace qn {

constexpr std::size_t kWeakKeyBelow = 16;  // keys shorter than this are easy to guess

struct ConfigFinding {
  int line = 0;  // 1-based; 0 for the file as a whole
  std::string text;
  bool operator==(const ConfigFinding&) const = default;
};

// Watches one reading and says what it found. The reader's own view of each line is what
// is judged, so the checker can never read the file differently than the server does.
class ConfigChecker : public ConfigWatch {
 public:
  void seen(const ConfigLine& l) override;
  // After the reading, with the record it filled (and what check_folder said of its
  // folder, when it was asked): the findings in line order. Once per reading.
  std::vector<ConfigFinding> finish(const ServerConfig& cfg,
                                    std::optional<std::string> folder_note = std::nullopt);
  // The line of the folder setting that was used; 0 when there is none.
  int folder_line() const { return folder_line_; }

 private:
  struct Section {
    int line = 0;
    int id_line = 0;
    int key_line = 0;
    std::size_t id_bytes = 0;  // as written, before the cut
    std::size_t key_bytes = 0;
  };
  void add(int line, std::string text) { found_.push_back({line, std::move(text)}); }
  void header(const ConfigLine& l);
  void phone_setting(const ConfigLine& l);
  void global_setting(const ConfigLine& l);

  std::vector<ConfigFinding> found_;
  std::vector<Section> sections_;
  std::map<std::string, int, std::less<>> global_lines_;  // key -> line that set it last
  int ignored_header_line_ = 0;
  int cut_line_ = 0;  // the last line reported as longer than a piece
  int folder_line_ = 0;
};

// The findings of a configuration text read exactly as load_config reads the file. The
// folder is not looked at (check_folder does that).
std::vector<ConfigFinding> check_config(std::string_view text);

// What stands in the way of received files in folder: nothing when it is a folder a new
// file can be made in. A folder that is not there yet is reported too, with whether the
// first upload can make it. Makes and removes one empty file to find out.
std::optional<std::string> check_folder(const std::string& folder);

// The configuration file (host_dirs().config_path) read as the server reads it, quietly,
// and checked whole, the folder included. Nothing when the file cannot be opened.
std::optional<std::vector<ConfigFinding>> check_config_file();

// One finding as the commands print it: "<path>:<line>: <text>", or "<path>: <text>".
std::string finding_line(const std::string& path, const ConfigFinding& f);

}  // namespace qn
