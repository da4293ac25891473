#include "kit/uuid.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "support/child_process.h"

namespace {

TEST(Uuid, Version4LowerCaseHyphenatedAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = kit::new_uuid_v4();
    ASSERT_TRUE(kit::is_uuid_text(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'F') << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_FALSE(kit::is_uuid_text("3fa85f64-5717-4562-b3fc-2c963f66afa"));
  EXPECT_FALSE(kit::is_uuid_text("3fa85f64x5717-4562-b3fc-2c963f66afa6"));
}

// Ids come from random bytes read ahead: a child forked after the parent has
// made an id must not hand out the ids its parent makes next.
TEST(Uuid, ForkedChildDoesNotRepeatParentIds) {
  (void)kit::new_uuid_v4();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child makes ids (and allocates for them) after the fork: that is
  // what is tried. It is safe only because the process has no other thread
  // then, so no lock is held in the child; fork_single_threaded checks so.
  const int write_end = fds[1];
  int threads = 0;
  const pid_t child = vd_test::fork_single_threaded(
      [write_end] {
        std::string ids;
        for (int i = 0; i < 4; ++i) ids += kit::new_uuid_v4();
        return ::write(write_end, ids.data(), ids.size()) == static_cast<ssize_t>(ids.size()) ? 0 : 1;
      },
      &threads);
  ::close(fds[1]);
  if (child < 0) ::close(fds[0]);
  ASSERT_GT(child, 0) << "the process has " << threads << " threads: a forked child could not make ids safely";
  std::string child_ids(4 * 36, '\0');
  std::size_t got = 0;
  while (got < child_ids.size()) {
    const ssize_t n = ::read(fds[0], child_ids.data() + got, child_ids.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  ASSERT_EQ(vd_test::wait_child(child).status, 0);
  ASSERT_EQ(got, child_ids.size());
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.insert(child_ids.substr(static_cast<std::size_t>(i) * 36, 36));
  for (int i = 0; i < 4; ++i) seen.insert(kit::new_uuid_v4());
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
