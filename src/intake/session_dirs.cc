/*
 * Runs make_dirs for a folder string until it succeeds once; a failure is not remembered, so the
 * next call retries.
 */
#include "intake/session_dirs.h"

#include <algorithm>

#include "intake/make_dirs.h"

namespace qn {

bool SessionDirs::ensure(const std::string& dir, Status& status) {
  status = {};
  if (std::find(made_.begin(), made_.end(), dir) != made_.end()) return false;
  status = make_dirs(dir);
  if (status.ok()) made_.push_back(dir);
  return true;
}

}  // namespace qn
