// Every path that copies a file and then removes or replaces the original
// (a quarantine onto another file system, a rollback copying back across
// file systems, an offload eviction, a hard link's replacement) against a
// writer that appends at the moment the copy is in place and an extended
// attribute the destination cannot hold: each action either keeps the write
// and the attribute somewhere, or fails and leaves the original as it is.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/engine.h"
#include "exec/exec_fixture.h"
#include "exec/fs_ops.h"
#include "exec/rollback.h"
#include "flow/offload/offload_fixture.h"
#include "support/temp_dir.h"
#include "support/xattrs.h"

namespace {

namespace ex = exec::executor;
using exec_test::action;
using exec_test::exists;
using exec_test::read_file;
using exec_test::sealed_plan;
using exec_test::write_file;
using plan::ActionType;

const std::string kLine = "a line written as the copy completed\n";
// Larger than one ext4 block: a tmpfs holds it, ext4 refuses it.
const std::string kBig(8000, 'v');

enum class Fault { kWriter, kAttribute };

// The seam of the copy-and-remove routine, set for one scope.
class LastLook {
 public:
  explicit LastLook(std::function<void(const std::string&)> hook) { exec::fsops::set_before_last_look(std::move(hook)); }
  ~LastLook() { exec::fsops::set_before_last_look(nullptr); }
  LastLook(const LastLook&) = delete;
  LastLook& operator=(const LastLook&) = delete;
};

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// The size of the attribute's value, a final link not followed; -1 when it
// is absent.
ssize_t xattr_size(const std::string& path, const char* name) { return ::lgetxattr(path.c_str(), name, nullptr, 0); }

// The names below `dir` that look like a temporary copy.
std::vector<std::string> temporaries_below(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(".tmp")) found.push_back(e.path().string());
  }
  return found;
}

bool same_device(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// What a path's run left: whether it failed, what it said, and the file
// that must still be the original (with the write, or the attribute).
struct Left {
  bool failed = false;
  std::string said;
  std::string original;
};

std::string failures_of(const ex::ExecutionError& e) {
  std::string text = e.display();
  for (const auto& line : e.failures) text += "\n" + line;
  return text;
}

// Quarantines `source` into `quarantine`, with `fault` at its moment.
Left quarantine(const std::string& source, const std::string& quarantine, const std::string& journal, Fault fault,
                bool across_fault_at_execute) {
  const auto p = sealed_plan({action(ActionType::Quarantine, source, quarantine + source)});
  if (across_fault_at_execute && fault == Fault::kAttribute) {
    EXPECT_TRUE(vd_test::set_xattr(source, "user.big", kBig));
  }
  LastLook look([&](const std::string& path) {
    if (across_fault_at_execute && fault == Fault::kWriter && path == source) append(source, kLine);
  });
  exec_test::RecordingSink sink;
  auto ran = ex::execute_approved_plan(exec_test::approve(p), journal, {}, sink, std::nullopt);
  if (across_fault_at_execute) {
    EXPECT_FALSE(exists(quarantine + source)) << "the copy was taken away again";
  }
  return {!ran.has_value(), ran ? "" : failures_of(ran.error()), source};
}

}  // namespace

TEST(CopyThenRemove, EveryPathKeepsTheWriteAndTheAttributeOrLeavesTheOriginal) {
  vd_test::TempDir shm("vd-ctr", "/dev/shm");
  vd_test::TempDir disk("vd-ctr");
  if (!shm.ok() || same_device(shm.path(), disk.path())) GTEST_SKIP() << "no second file system at /dev/shm";
  write_file(shm / "probe", "p");
  if (!vd_test::set_xattr(shm / "probe", "user.big", kBig)) GTEST_SKIP() << "the tmpfs here keeps no user attributes";
  write_file(disk / "probe", "p");
  if (vd_test::set_xattr(disk / "probe", "user.big", kBig)) GTEST_SKIP() << "this disk holds an 8000-byte attribute";
  if (!vd_test::set_xattr(disk / "probe", "user.small", "s")) GTEST_SKIP() << "this disk keeps no user attributes";

  const std::string content = "the original content\n";
  struct Path {
    const char* name;
    // Runs the path with the fault in a scratch folder of its own (`n`
    // names it); returns what it left.
    std::function<Left(Fault, const std::string& n)> run;
    // What the failure says for each fault.
    const char* writer_said;
    const char* attribute_said;
  };
  const std::vector<Path> paths = {
      {"quarantine onto another file system",
       [&](Fault fault, const std::string& n) {
         const std::string source = shm / (n + "/src/a.txt");
         write_file(source, content);
         return quarantine(source, disk / (n + "/q"), disk / (n + "/j.json"), fault, true);
       },
       "changed while it was being copied; it is left in place and its copy removed",
       "extended attribute user.big not kept on the copy"},
      {"rollback copying back across file systems",
       [&](Fault fault, const std::string& n) {
         const std::string source = disk / (n + "/src/a.txt");
         const std::string q = shm / (n + "/q");
         write_file(source, content);
         Left executed = quarantine(source, q, disk / (n + "/j.json"), fault, false);
         EXPECT_FALSE(executed.failed) << executed.said;
         const std::string held = q + source;  // the quarantined file, now the original
         if (fault == Fault::kAttribute) {
           EXPECT_TRUE(vd_test::set_xattr(held, "user.big", kBig));
         }
         LastLook look([&](const std::string& path) {
           if (fault == Fault::kWriter && path == held) append(held, kLine);
         });
         exec_test::RecordingSink sink;
         auto back = ex::rollback_journal(disk / (n + "/j.json"), sink);
         EXPECT_FALSE(exists(source)) << "the copy put back was taken away again";
         return Left{!back.has_value(), back ? "" : back.error().display(), held};
       },
       "changed while it was being copied; it is left in place and its copy removed",
       "extended attribute user.big not kept on the copy"},
      {"offload evict",
       [&](Fault fault, const std::string& n) {
         std::filesystem::create_directories(shm / n);
         std::filesystem::create_directories(disk / n);
         offload_test::Tiers t(disk / n, shm / n);
         const std::string source = t.src("a.bin");
         write_file(source, content);
         if (fault == Fault::kAttribute) {
           EXPECT_TRUE(vd_test::set_xattr(source, "user.big", kBig));
         }
         const auto plan = t.make_plan();
         // The tier cannot hold the attribute: the copy is still made, with a warning.
         auto copied = t.copy();
         EXPECT_TRUE(copied.has_value()) << (copied ? "" : copied.error());
         auto verified = t.verify();
         EXPECT_TRUE(verified.has_value()) << (verified ? "" : verified.error());
         LastLook look([&](const std::string& path) {
           if (fault == Fault::kWriter && path == source) append(source, kLine);
         });
         auto evicted = t.evict(plan.files.size());
         return Left{!evicted.has_value(), evicted ? "" : evicted.error(), source};
       },
       "is no longer the file that was checked; it and its copy are left as they are",
       "lacks the extended attribute user.big that"},
      {"hard link",
       [&](Fault fault, const std::string& n) {
         const std::string keep = disk / (n + "/keep");
         const std::string dup = disk / (n + "/dup");
         write_file(keep, content);
         write_file(dup, content);
         ::chmod(keep.c_str(), 0644);
         ::chmod(dup.c_str(), 0644);
         const auto p = sealed_plan({action(ActionType::Hardlink, keep, dup)});
         // A link replaces the duplicate: what is written to it, or any
         // attribute it is given, right before the rename would be lost.
         LastLook look([&](const std::string& path) {
           if (path != dup) return;
           if (fault == Fault::kWriter) append(dup, kLine);
           if (fault == Fault::kAttribute) {
             EXPECT_TRUE(vd_test::set_xattr(dup, "user.big", "on the duplicate"));
           }
         });
         exec_test::RecordingSink sink;
         auto ran = ex::execute_approved_plan(exec_test::approve(p), disk / (n + "/j.json"), {}, sink, std::nullopt);
         EXPECT_NE(exec_test::inode(keep), exec_test::inode(dup));
         EXPECT_EQ(read_file(keep), content);
         return Left{!ran.has_value(), ran ? "" : failures_of(ran.error()), dup};
       },
       "dup changed after its content was compared", "dup changed after its content was compared"},
  };
  int n = 0;
  for (const Path& path : paths) {
    for (const Fault fault : {Fault::kWriter, Fault::kAttribute}) {
      const bool writer = fault == Fault::kWriter;
      SCOPED_TRACE(std::string(path.name) + (writer ? ", a writer" : ", a refused attribute"));
      const std::string name = "case" + std::to_string(++n);
      const Left left = path.run(fault, name);
      // None of these runs may lose the write or the attribute: each fails,
      // and the original is left whole.
      EXPECT_TRUE(left.failed);
      EXPECT_NE(left.said.find(writer ? path.writer_said : path.attribute_said), std::string::npos) << left.said;
      EXPECT_EQ(read_file(left.original), writer ? content + kLine : content);
      if (!writer) {
        EXPECT_GT(xattr_size(left.original, "user.big"), 0) << left.original;
      }
      for (const std::string& dir : {shm / name, disk / name}) {
        if (exists(dir)) {
          EXPECT_EQ(temporaries_below(dir), std::vector<std::string>());
        }
      }
    }
  }
}
