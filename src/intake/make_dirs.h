// Making the folders received files go into, durably.
#pragma once

#include <string>

#include "platform/types.h"

namespace qn {

// Creates the folder path and every missing folder above it. Only its first kPathMaxUnits
// units are used. Cuts are made at '\\' and '/' from the fourth unit on, so a drive root
// such as "D:\\" is never attempted. A folder that cannot be made is not reported (what is
// put in it then fails). Each folder on the way is made durable by one flush of the folder
// holding it: one made now at once, and one found standing at its first use in this run,
// since the run that made it may have ended before its flush. A failed flush of a folder
// made now is returned, and nothing deeper is made then; one of a folder found standing is
// not (it may lie where this process cannot write, so not one it made), and is tried again
// at the folder's next use. Any thread.
Status make_dirs(const std::string& path);

// Every folder counts as not yet made durable in this run, as at the process's start: for
// tests that play several runs of the program in one process.
void forget_durable_dirs();

}  // namespace qn
