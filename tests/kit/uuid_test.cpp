#include "kit/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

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
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string ids;
    for (int i = 0; i < 4; ++i) ids += kit::new_uuid_v4();
    const bool written = ::write(fds[1], ids.data(), ids.size()) == static_cast<ssize_t>(ids.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string child_ids(4 * 36, '\0');
  std::size_t got = 0;
  while (got < child_ids.size()) {
    const ssize_t n = ::read(fds[0], child_ids.data() + got, child_ids.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, child_ids.size());
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.insert(child_ids.substr(static_cast<std::size_t>(i) * 36, 36));
  for (int i = 0; i < 4; ++i) seen.insert(kit::new_uuid_v4());
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
