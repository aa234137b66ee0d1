// Under systemd each log line also goes to the journal: the same message, without the time
// stamp the journal adds itself, one call per line; otherwise the journal is never called.
// The file is written the same either way.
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
    bool wanted;
    std::vector<std::string> journal;
  } rows[] = {
      {true, messages},
      {false, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.wanted ? "wanted" : "not wanted");
    test::TempDir dir;
    HostDirs dirs;
    dirs.data_dir = dir.path();
    set_host_dirs(dirs);
    test::FaultPlatform fp;
    ScopedPlatform use(fp.platform());
    fp.set_journal_wanted(r.wanted);

    for (const std::string& m : messages) log_event("%s", m.c_str());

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
