// The names an offload copy writes on the tier: a staged copy takes its
// destination's name only while its temporary name is still the copy
// written, and a temporary copy goes only while its name is still that
// copy. Another program's file given one of those names in the instant
// before the act stays as it was, and the run says where.
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/before_rename.h"
#include "exec/exec_fixture.h"
#include "exec/fs_ops.h"
#include "exec/offload/offload_phases.h"
#include "exec/offload/offload_plan.h"
#include "kit/path_text.h"

namespace {

namespace off = exec::offload;
using exec_test::exists;
using exec_test::read_file;
using exec_test::write_file;

// Gives `name` to a file of its own holding `content`, in one step, as a
// rename by another program does.
void give_name_to_another_file(const std::string& name, const std::string& content) {
  write_file(name + ".swap", content);
  ASSERT_EQ(::rename((name + ".swap").c_str(), name.c_str()), 0);
}

using exec_test::BeforeRename;

// Three files copied in one batch; the second's landing is where each case
// strikes: its temporary name given to another file (with or without a
// file put at its destination meanwhile), or the third's temporary name
// given to another file while the second's landing fails. The first copy
// lands, the run stops on the second, and every file another program put
// there stays byte for byte.
TEST(OffloadNames, AStagedCopyLandsAndGoesOnlyWhileItIsTheCopyWritten) {
  struct Case {
    const char* name;
    bool own_swapped;    // the second's temporary name goes to another file
    bool dest_taken;     // a file is put at the second's destination
    bool next_swapped;   // the third's temporary name goes to another file
    std::string said;    // in the failure, after the second's source
  };
  const std::vector<Case> cases = {
      {"its name swapped", true, false, false,
       "{temp1} was replaced by another file between the last look at it and its move to {dest1}; that file is put "
       "back under its name, and the file looked at is left as it is"},
      {"its name swapped, its destination taken", true, true, false,
       "destination exists and differs: {dest1}; {temp1} now holds another file than the copy written there, and it "
       "is left as it is"},
      {"the next one's name swapped", false, true, true,
       "destination exists and differs: {dest1}; {temp2} now holds another file than the copy written there, and it "
       "is left as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vd_test::TempDir dir;
    exec_test::SealingSink sink(dir / "key.json");
    const std::string local = dir / "local";
    const std::string remote = dir / "remote";
    std::vector<off::OffloadSource> sources;
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
      write_file(local + "/" + name, fmt::format("the bytes of {}", name));
      sources.push_back({local + "/" + name, std::nullopt});
    }
    auto plan = off::build_offload_plan("t0", "t2", remote, sources, local);
    ASSERT_TRUE(plan.has_value()) << plan.error().display();
    auto ack = off::required_copy_acknowledgement(*plan);
    ASSERT_TRUE(ack.has_value());
    const auto approval = off::OffloadApproval::for_plan(*plan, "approval-1", "ana", *ack);
    std::vector<std::string> temps;
    for (const auto& e : plan->files) temps.push_back(remote + "/" + off::copy_temp_name(e.entry_id));
    const std::string& dest1 = plan->files[1].dest_path;

    std::expected<off::OffloadCopyResult, off::OffloadError> copied;
    {
      BeforeRename before(temps[1], [&] {
        if (c.own_swapped) give_name_to_another_file(temps[1], "another program's file");
        if (c.dest_taken) write_file(dest1, "put there meanwhile");
        if (c.next_swapped) give_name_to_another_file(temps[2], "another program's file");
      });
      copied = off::execute_offload_copy(*plan, approval, dir / "run/journal.json", {}, sink.signer());
    }
    ASSERT_FALSE(copied.has_value()) << "a landing that met another file said it copied";
    EXPECT_EQ(copied.error().kind, off::OffloadErrorKind::PartialFailure);
    std::string said = c.said;
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{temp1}", temps[1]}, {"{temp2}", temps[2]}, {"{dest1}", dest1}}) {
      for (auto at = said.find(key); at != std::string::npos; at = said.find(key)) said.replace(at, key.size(), value);
    }
    EXPECT_EQ(copied.error().text, fmt::format("copy refused on {}: {}", plan->files[1].source_path, said));

    EXPECT_EQ(read_file(plan->files[0].dest_path), "the bytes of a.bin");
    if (c.dest_taken) {
      EXPECT_EQ(read_file(dest1), "put there meanwhile");
    } else {
      EXPECT_FALSE(exists(dest1));
    }
    EXPECT_EQ(exists(temps[1]), c.own_swapped);
    if (c.own_swapped) EXPECT_EQ(read_file(temps[1]), "another program's file");
    EXPECT_FALSE(exists(plan->files[2].dest_path));
    EXPECT_EQ(exists(temps[2]), c.next_swapped);
    if (c.next_swapped) EXPECT_EQ(read_file(temps[2]), "another program's file");
    for (const auto& e : plan->files) EXPECT_TRUE(exists(e.source_path)) << e.source_path;
  }
}

}  // namespace
