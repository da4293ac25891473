// The roads the names of one file take through the program, as the
// end-to-end tests walk them: the tree below a folder as a person sees it
// (each file's content, bits and attributes, and which paths are one file),
// what a road found wrong, one road's home, far file system and runs of the
// built program, and the mount namespace of its own a road runs in with a
// tmpfs as its second file system.
//
// Thread rules: the road runs on a thread of its own in its mount namespace
// (in_namespace) while the test's thread waits for it; the rest is plain
// values used on the test's thread.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/approval.h"
#include "kit/file_attrs.h"
#include "program_fixture.h"
#include "support/mount_namespace.h"
#include "support/xattrs.h"

namespace exec_test::roads {

namespace fs = std::filesystem;

// Every regular file below a folder as a person sees it: its content, bits
// and extended attributes by path, and which paths are one file.
struct Tree {
  std::map<std::string, std::string> files;  // relative path -> what it holds and is
  std::set<std::set<std::string>> one_file;  // the paths of each file of several names

  bool operator==(const Tree&) const = default;
};

inline Tree snapshot(const std::string& root) {
  Tree t;
  std::map<std::pair<dev_t, ino_t>, std::set<std::string>> by_file;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string rel = fs::relative(entry.path(), root).string();
    std::string attrs;
    if (auto read = kit::read_xattrs_at(entry.path())) {
      for (const auto& x : *read) attrs += " " + x.name + "=" + x.value;
    }
    t.files[rel] = fmt::format("{:04o}{} [{}]", st.st_mode & 07777, attrs, read_file(entry.path()));
    by_file[{st.st_dev, st.st_ino}].insert(rel);
  }
  for (auto& [file, names] : by_file) {
    if (names.size() > 1) t.one_file.insert(names);
  }
  return t;
}

inline std::string shown(const Tree& t) {
  std::string out;
  for (const auto& [path, what] : t.files) out += fmt::format("\n    {} {}", path, what);
  for (const auto& names : t.one_file) {
    out += "\n    one file:";
    for (const auto& n : names) out += " " + n;
  }
  return out;
}

// What one road found wrong, as lines.
class Findings {
 public:
  void expect(bool held, const std::string& what) {
    if (!held) lines_ += "\n  " + what;
  }
  // A run of the program: its status, and each text it must say.
  void said(const ProgramRun& r, int status, const std::vector<std::string>& texts, const std::string& step) {
    const std::string all = r.out + r.err;
    expect(r.status == status,
           fmt::format("{}: exit {} (signal {}), not {}: {}", step, r.status, r.signal, status, all));
    for (const auto& text : texts) {
      expect(all.find(text) != std::string::npos, fmt::format("{} does not say \"{}\": {}", step, text, all));
    }
  }
  void same_tree(const Tree& before, const std::string& root, const std::string& when) {
    const Tree after = snapshot(root);
    expect(after == before,
           fmt::format("{}: the tree is not as it was;\n  before:{}\n  after:{}", when, shown(before), shown(after)));
  }
  const std::string& lines() const { return lines_; }

 private:
  std::string lines_;
};

inline bool same_file(const std::string& a, const std::string& b) {
  struct stat x {};
  struct stat y {};
  return ::lstat(a.c_str(), &x) == 0 && ::lstat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

inline bool run_quietly(const std::vector<std::string>& argv, const std::string& scratch) {
  return exec_test::run_argv(argv, {}, scratch).status == 0;
}

// One road: `home` holds the user's files, `far` is another file system,
// `out` takes the program's own files.
struct Road {
  const ProgramTree& t;
  std::string home;
  std::string far;
  std::string out;
  Findings found;

  ProgramRun vd(std::vector<std::string> args) const { return t.run(std::move(args), {}, {"HOME=" + t / "user"}); }

  // Scans the home and makes its hard-link plan; its acknowledgement.
  std::string hardlink_plan(const std::string& plan) {
    const ProgramRun scan =
        vd({"scan", home, "--output", out + "/summary.json", "--db", out + "/graph.vorn", "--mode", "full"});
    found.said(scan, 0, {}, "scan");
    const ProgramRun planned = vd({"hardlink-plan", "--db", out + "/graph.vorn", "--output", plan});
    found.said(planned, 0, {}, "hardlink-plan");
    return ack_in(planned);
  }

  ProgramRun execute(const std::string& plan, const std::string& ack, const std::string& journal) const {
    return vd({"execute", "--plan", plan, "--journal", journal, "--approved-by", "ana", "--approval-ack", ack});
  }

  // Writes a sealed plan and executes it.
  ProgramRun execute(const plan::ActionPlan& p, const std::string& journal) const {
    const std::string path = t.write_plan(p, fs::path(journal).stem().string() + "-plan.json");
    return execute(path, *exec::executor::required_acknowledgement_for_plan(p), journal);
  }

  ProgramRun rollback(const std::string& journal) const { return vd({"rollback", "--journal", journal}); }

  // The route of the home: planned, executed into `journal`.
  void route(const std::string& journal) {
    const ProgramRun planned = vd({"route", home, "--plan-out", out + "/route.json"});
    found.said(planned, 0, {}, "route --plan-out");
    const ProgramRun ran = vd({"route", home, "--execute", "--plan", out + "/route.json", "--journal", journal,
                               "--approved-by", "ana", "--approval-ack", ack_in(planned)});
    found.said(ran, 0, {"3 moved, 0 failed"}, "route --execute");
  }

  // An offload of `sources` to the tier on the far side, copied and
  // verified; the evict's acknowledgement.
  std::string offload(const std::string& sources, const std::string& tag) {
    const std::string plan = out + "/" + tag + "-offload.json";
    const ProgramRun planned =
        vd({"offload-plan", "--dest-root", far + "/tier", "--output", plan, "--sources", sources});
    found.said(planned, 0, {}, "offload-plan");
    const std::string journal = out + "/" + tag + "-offload-journal.json";
    found.said(vd({"offload-copy", "--plan", plan, "--journal", journal, "--approved-by", "ana", "--approval-ack",
                   ack_in(planned)}),
               0, {}, "offload-copy");
    const ProgramRun verified = vd({"offload-verify", "--journal", journal, "--plan", plan});
    found.said(verified, 0, {}, "offload-verify");
    return ack_in(verified);
  }
};

// Runs `road` in a mount namespace of its own (on a thread of its own; the
// programs it runs are in that namespace too), with a tmpfs at `far`; its
// findings, also written to `report`, or none when no namespace with that
// tmpfs can be made here.
inline std::optional<std::string> in_namespace(const std::string& far, const std::string& report,
                                               const std::function<std::string()>& road) {
  fs::create_directories(far);
  bool mounted = false;
  const std::optional<std::string> found = vd_test::in_mount_namespace([&]() -> std::string {
    if (::mount("vd-far", far.c_str(), "tmpfs", 0, "mode=0755") != 0) return "";
    mounted = true;
    // Whatever the road throws is its finding.
    std::string lines;
    try {
      lines = road();
    } catch (const std::exception& thrown) {
      lines = std::string("\n  the road threw: ") + thrown.what();
    } catch (...) {
      lines = "\n  the road threw";
    }
    write_file(report, lines);
    return lines;
  });
  if (!found || !mounted) return std::nullopt;
  return found;
}

}  // namespace exec_test::roads
