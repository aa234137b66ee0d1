// The folders one session has made for its uploads.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace qn {

// Remembers which folders this session has already made (with make_dirs), so the uploads
// after the first make no folder again. A folder removed meanwhile shows up as a failed
// open or move inside it; the caller then calls forget() and makes it again. Session thread
// only.
class SessionDirs {
 public:
  // make_dirs(dir) unless this session already made it; true when it did so now, false
  // when it was taken as made. status gets what make_dirs reported: a folder whose making
  // could not be made durable is not taken as made, and the upload must not go on.
  bool ensure(const std::string& dir, Status& status);
  // Every folder counts as not made again.
  void forget() noexcept { made_.clear(); }

 private:
  std::vector<std::string> made_;
};

}  // namespace qn
