// What a copy keeps besides its bytes (kit/file_attrs.h): extended
// attributes and access lists, bits and times, and a warning naming the
// file and the attribute for what the destination refuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "kit/file_attrs.h"
#include "kit/log.h"
#include "kit/unique_fd.h"
#include "support/temp_dir.h"
#include "support/xattrs.h"

namespace {

TEST(FileAttrs, ACopyKeepsExtendedAttributesAccessListsBitsAndTimes) {
  const auto base = vd_test::xattr_scratch_base();
  if (!base) GTEST_SKIP() << "no folder here whose file system keeps user extended attributes";
  const vd_test::TempDir dir("vd-attrs", *base);
  const std::string from = dir.write("from", "bytes").string();
  const std::string to = dir.write("to", "bytes").string();
  ASSERT_TRUE(vd_test::set_xattr(from, "user.tag", "blue"));
  ASSERT_TRUE(vd_test::set_xattr(from, "user.bin", std::string("a\0b", 3)));
  const bool acl = vd_test::set_acl_entry(from, "u:65534:r");
  ::chmod(from.c_str(), 0640);
  const std::array<struct timespec, 2> times = {timespec{1'400'000'000, 3}, timespec{1'500'000'000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times.data(), 0), 0);
  ::chmod(to.c_str(), 0600);

  kit::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  kit::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CLOEXEC));
  struct stat st {};
  ASSERT_EQ(::fstat(in.get(), &st), 0);
  auto kept = kit::keep_attributes(in.get(), st, out.get(), to);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_TRUE(kept->empty());

  auto a = kit::read_xattrs(in.get());
  auto b = kit::read_xattrs(out.get());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(kit::xattr_difference(*a, *b), std::nullopt);
  EXPECT_EQ(vd_test::get_xattr(to, "user.bin"), std::string("a\0b", 3));
  if (acl) {
    EXPECT_TRUE(vd_test::get_xattr(to, "system.posix_acl_access").has_value());
  }
  struct stat copy {};
  ASSERT_EQ(::stat(to.c_str(), &copy), 0);
  EXPECT_EQ(copy.st_mode & 07777, 0640u);
  EXPECT_EQ(copy.st_mtim.tv_sec, 1'500'000'000);
  EXPECT_EQ(copy.st_mtim.tv_nsec, 7);

  // A difference is named by the first attribute, in name order, that one
  // side lacks or holds with another value.
  EXPECT_EQ(kit::xattr_difference(*a, {}), acl ? "system.posix_acl_access" : "user.bin");
  auto other = *a;
  other.back().value = "red";
  EXPECT_EQ(kit::xattr_difference(*a, other), "user.tag");
}

// A destination that refuses an attribute (a pipe takes no user
// attributes, as a file system without them answers ENOTSUP) still gets
// the bits; the attribute is returned and logged, naming the file.
TEST(FileAttrs, WhatTheDestinationRefusesIsNamedInAWarning) {
  const auto base = vd_test::xattr_scratch_base();
  if (!base) GTEST_SKIP() << "no folder here whose file system keeps user extended attributes";
  const vd_test::TempDir dir("vd-attrs", *base);
  const std::string from = dir.write("from", "bytes").string();
  ASSERT_TRUE(vd_test::set_xattr(from, "user.tag", "blue"));
  std::array<int, 2> pipe_fds{};
  ASSERT_EQ(::pipe(pipe_fds.data()), 0);
  kit::UniqueFd read_end(pipe_fds[0]);
  kit::UniqueFd write_end(pipe_fds[1]);
  kit::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  ASSERT_EQ(::fstat(in.get(), &st), 0);

  std::ostringstream logged;
  auto log = kit::logger_for("copy");
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
  log->sinks().push_back(sink);
  auto kept = kit::keep_attributes(in.get(), st, write_end.get(), "/tier/copy of from");
  log->sinks().pop_back();

  ASSERT_TRUE(kept.has_value()) << kept.error();
  ASSERT_FALSE(kept->empty());
  EXPECT_EQ(kept->front().attribute, "user.tag");
  const std::string text = kit::attribute_loss_text("/tier/copy of from", kept->front());
  EXPECT_TRUE(text.starts_with("/tier/copy of from: extended attribute user.tag not kept on the copy: ")) << text;
  EXPECT_NE(logged.str().find(text), std::string::npos) << logged.str();
}

}  // namespace
