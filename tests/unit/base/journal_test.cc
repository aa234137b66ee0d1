// Under systemd each log line also goes to the journal: the same message, without the time
// stamp the journal adds itself, one call per line; otherwise the journal is never called.
// The file is written the same either way. Console mode's lines go to standard error,
// which a unit hands to the journal itself, so they are not sent twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/event_log.h"
#include "platform/platform.h"
#include "support/fault_platform.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

using test::Op;

TEST(Journal, EveryLineGoesToTheJournalOnlyWhenTheSystemWantsIt) {
  const std::vector<std::string> messages = {"listening on 0.0.0.0:8737, folder /srv, 1 phone(s)",
                                             "saved Pixel-7/beach.jpg (1024 bytes)", ""};
  struct Row {
    const char* what;
    bool wanted;
    bool console;
    std::vector<std::string> journal;
  } rows[] = {
      {"wanted", true, false, messages},
      {"not wanted", false, false, {}},
      {"wanted, in console mode", true, true, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    test::TempDir dir;
    HostDirs dirs;
    dirs.data_dir = dir.path();
    set_host_dirs(dirs);
    test::FaultPlatform fp;
    ScopedPlatform use(fp.platform());
    fp.set_journal_wanted(r.wanted);

    set_log_mirror(r.console);
    for (const std::string& m : messages) log_event("%s", m.c_str());
    set_log_mirror(false);

    EXPECT_EQ(fp.paths(Op::svc_journal), r.journal);
    const std::string log = test::read_file(dir.join("quill_nest.log")).value_or("");
    std::size_t lines = 0;
    for (std::size_t at = log.find("\r\n"); at != std::string::npos; at = log.find("\r\n", at + 2))
      ++lines;
    EXPECT_EQ(lines, messages.size());
    set_host_dirs(HostDirs{});
  }
}

}  // namespace
}  // namespace qn
