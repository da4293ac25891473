#include "scan/walk/walker.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using scan::walk::EntryType;

struct Seen {
  std::vector<std::pair<std::string, std::uint32_t>> entries;  // relative path, depth
  std::map<std::string, EntryType> types;
  std::vector<std::string> errors;
};

Seen walk(const fs::path& root, std::optional<std::uint32_t> depth) {
  Seen seen;
  scan::walk::walk_tree(root, depth, [&](const scan::walk::WalkEntry* e, const scan::walk::WalkError* err) {
    if (err) {
      seen.errors.push_back(err->message);
      return true;
    }
    std::string rel = fs::path(e->path).lexically_relative(root).generic_string();
    seen.entries.emplace_back(rel, e->depth);
    seen.types[rel] = e->type;
    return true;
  });
  return seen;
}

class WalkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "a/b/c");
    std::ofstream(root_ / "a/b/c/file") << "x";
    std::ofstream(root_ / "a/b/file") << "x";
    std::ofstream(root_ / "top") << "x";
    fs::create_directories(root_ / "elsewhere/inner");
    std::ofstream(root_ / "elsewhere/inner/hidden") << "x";
    fs::create_directory_symlink(root_ / "elsewhere/inner", root_ / "a/link");
    ::mkfifo((root_ / "fifo").c_str(), 0600);
  }
  void TearDown() override {
    fs::permissions(root_ / "a", fs::perms::owner_all, fs::perm_options::add);
    std::error_code absent;
    fs::permissions(root_ / "many/locked", fs::perms::owner_all, absent);
  }
  // The walked root, with room beside it for what lies outside.
  const vd_test::TempDir tmp_{"vd-walk"};
  const fs::path root_ = tmp_.path() / "root";
};

TEST_F(WalkerTest, ParentsFirstLinksNotFollowedTypesFromListing) {
  Seen seen = walk(root_, std::nullopt);
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < seen.entries.size(); ++i) position[seen.entries[i].first] = i;
  EXPECT_EQ(seen.entries.front(), (std::pair<std::string, std::uint32_t>{".", 0}));
  EXPECT_LT(position["a"], position["a/b"]);
  EXPECT_LT(position["a/b"], position["a/b/c/file"]);
  EXPECT_EQ(seen.types["a/link"], EntryType::Symlink);
  EXPECT_EQ(seen.types["fifo"], EntryType::Other);
  EXPECT_EQ(seen.types["a/b/c/file"], EntryType::Regular);
  EXPECT_FALSE(position.contains("a/link/hidden"));
  EXPECT_EQ(seen.entries.size(), 12u);  // root, a, a/b, a/b/c, 2 files, top, link, elsewhere, inner, hidden, fifo
  EXPECT_TRUE(seen.errors.empty());
}

TEST_F(WalkerTest, DepthLimitListsButDoesNotEnter) {
  Seen seen = walk(root_, 2);
  std::map<std::string, std::uint32_t> depth(seen.entries.begin(), seen.entries.end());
  EXPECT_TRUE(depth.contains("a/b"));
  EXPECT_EQ(depth["a/b"], 2u);
  EXPECT_FALSE(depth.contains("a/b/file"));
  EXPECT_FALSE(depth.contains("a/b/c"));
}

TEST_F(WalkerTest, SymlinkedRootIsFollowed) {
  fs::path link = root_.string() + "-link";
  fs::create_directory_symlink(root_ / "elsewhere", link);
  Seen seen = walk(link, std::nullopt);
  fs::remove(link);
  ASSERT_EQ(seen.entries.size(), 3u);
  EXPECT_EQ(seen.types["inner/hidden"], EntryType::Regular);
}

// What is wrong with the walk of `root` with "a" unreadable: the one error
// names "a" and the walk went on to "top". Empty when nothing is.
std::string unreadable_walk_problems(const fs::path& root) {
  const Seen seen = walk(root, std::nullopt);
  std::string problems;
  if (seen.errors.size() != 1) problems += "errors: " + std::to_string(seen.errors.size()) + "\n";
  for (const auto& error : seen.errors) {
    if (error.find((root / "a").string()) == std::string::npos) problems += "error not naming a: " + error + "\n";
  }
  if (!seen.types.contains("top")) problems += "the walk stopped before top\n";
  if (seen.types.contains("a/b")) problems += "the unreadable folder was listed\n";
  return problems;
}

constexpr uid_t kNobody = 65534;

// As the unprivileged user, what is wrong with the walk of args[0], on the
// standard output; "cannot drop privileges" when root's rights cannot be
// given up.
VD_TEST_CHILD_WORK(walker_walk_as_nobody) {
  std::string problems;
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::getuid() != kNobody) {
    problems = "cannot drop privileges";
  } else {
    problems = unreadable_walk_problems(args.at(0));
  }
  const ssize_t written = ::write(STDOUT_FILENO, problems.data(), problems.size());
  return written == static_cast<ssize_t>(problems.size()) ? 0 : 1;
}

// The walk of the tree with "a" unreadable. Root reads everything, so as
// root the walk runs in a child that has given up root's rights first.
TEST_F(WalkerTest, UnreadableDirectoryIsAnErrorAndTheWalkGoesOn) {
  fs::permissions(root_ / "a", fs::perms::owner_all, fs::perm_options::remove);
  if (::geteuid() != 0) {
    EXPECT_EQ(unreadable_walk_problems(root_), "");
    return;
  }
  // The tree belongs to the unprivileged user, who reads all of it but "a".
  for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) ::lchown(e.path().c_str(), kNobody, kNobody);
  ::chown(tmp_.path().c_str(), kNobody, kNobody);
  vd_test::ChildSpec spec = vd_test::child_work("walker_walk_as_nobody", {root_.string()});
  spec.err = vd_test::ChildStream::descriptor(STDERR_FILENO);
  const vd_test::ChildRun run = vd_test::run_child(std::move(spec), tmp_.path(), std::nullopt, "walk-as-nobody");
  ASSERT_EQ(run.end.status, 0);
  if (run.out == "cannot drop privileges") GTEST_SKIP() << run.out;
  EXPECT_EQ(run.out, "");
}

TEST_F(WalkerTest, VisitorStopsTheWalk) {
  int calls = 0;
  bool finished = scan::walk::walk_tree(root_, std::nullopt, [&](auto*, auto*) { return ++calls < 3; });
  EXPECT_FALSE(finished);
  EXPECT_EQ(calls, 3);
}

// One step of a walk: an entry ("path depth type") or an error text.
std::vector<std::string> sequential_steps(const fs::path& root, std::optional<std::uint32_t> depth) {
  std::vector<std::string> steps;
  scan::walk::walk_tree(root, depth, [&](const scan::walk::WalkEntry* e, const scan::walk::WalkError* err) {
    if (err) steps.push_back("error " + err->message);
    else steps.push_back(e->path + " " + std::to_string(e->depth) + " " + std::to_string(static_cast<int>(e->type)));
    return true;
  });
  return steps;
}

// The listing's entries and errors merged back into one sequence; regular
// files' paths come from what the hook kept.
std::vector<std::string> listing_steps(const scan::walk::TreeListing& listing) {
  std::vector<std::string> steps;
  std::size_t error = 0, file = 0;
  for (std::size_t i = 0; i <= listing.entries.size(); ++i) {
    for (; error < listing.errors.size() && listing.errors[error].first <= i; ++error) {
      steps.push_back("error " + listing.errors[error].second.message);
    }
    if (i == listing.entries.size()) break;
    const scan::walk::WalkEntry& e = listing.entries[i];
    std::string path = e.path;
    if (e.type == EntryType::Regular && !listing.files.empty()) {
      EXPECT_TRUE(path.empty()) << "the hook took the path";
      path = listing.files[file++]->path;
    }
    steps.push_back(path + " " + std::to_string(e.depth) + " " + std::to_string(static_cast<int>(e.type)));
  }
  EXPECT_EQ(file, listing.files.size());
  return steps;
}

TEST_F(WalkerTest, ParallelListingMatchesTheWalk) {
  // Wide and deep: folders of many files are shared out over the pool.
  for (int d = 0; d < 6; ++d) {
    fs::path dir = root_ / ("wide" + std::to_string(d)) / "deeper";
    fs::create_directories(dir);
    for (int f = 0; f < 40 * d; ++f) std::ofstream(dir / ("f" + std::to_string(f))) << f;
  }
  fs::path link = root_.string() + "-link";
  fs::create_directory_symlink(root_, link);
  auto always = [](std::uint64_t) { return true; };
  // Many small folders three levels down, each with a file, a link to a
  // file and a link to a folder, and one folder no one may read.
  for (int a = 0; a < 5; ++a) {
    for (int b = 0; b < 5; ++b) {
      for (int c = 0; c < 4; ++c) {
        fs::path dir = root_ / "many" / std::to_string(a) / std::to_string(b) / std::to_string(c);
        fs::create_directories(dir);
        std::ofstream(dir / "f") << c;
        fs::create_symlink(dir / "f", dir / "to-file");
        fs::create_directory_symlink(root_ / "a", dir / "to-folder");
      }
    }
  }
  fs::create_directories(root_ / "many/locked/inside");
  std::ofstream(root_ / "many/locked/inside/f") << "x";
  fs::permissions(root_ / "many/locked", fs::perms::none);
  // The hook sees each file through its open folder, by the name that ends
  // its path, and takes the path.
  auto hook = [](int dir_fd, const char* name, std::string& path) {
    scan::walk::FileProbe probe;
    struct stat by_name, by_path;
    probe.alias = ::fstatat(dir_fd, name, &by_name, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(by_name.st_mode) ||
                  ::lstat(path.c_str(), &by_path) != 0 || by_path.st_ino != by_name.st_ino ||
                  !(path == name || path.ends_with(std::string("/") + name));  // a root that is a file: its path
    probe.path = std::move(path);
    return probe;
  };
  for (const fs::path& root : {root_, link, root_ / "missing", root_ / "top"}) {
    for (std::optional<std::uint32_t> depth : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0},
                                               std::optional<std::uint32_t>{1}, std::optional<std::uint32_t>{3}}) {
      SCOPED_TRACE(root.string() + " depth " + (depth ? std::to_string(*depth) : "none"));
      auto plain = scan::walk::list_tree(root, depth, always);
      ASSERT_TRUE(plain);
      EXPECT_EQ(listing_steps(*plain), sequential_steps(root, depth));
      auto hooked = scan::walk::list_tree(root, depth, always, hook);
      ASSERT_TRUE(hooked);
      EXPECT_EQ(listing_steps(*hooked), sequential_steps(root, depth));
      for (const auto& file : hooked->files) EXPECT_FALSE(file->alias) << file->path;
    }
  }
  fs::remove(link);
  fs::permissions(root_ / "many/locked", fs::perms::owner_all);

  std::atomic<int> gates{0};
  auto stop_soon = [&](std::uint64_t) { return ++gates < 3; };
  EXPECT_FALSE(scan::walk::list_tree(root_, std::nullopt, stop_soon));
}

}  // namespace

namespace {

// Folders too deep for their paths to be opened fail in the middle of the
// tree: the parallel listing puts each error, and the entries after it,
// where the walk does.
TEST_F(WalkerTest, ParallelListingPlacesErrorsInsideTheTreeAsTheWalk) {
  const std::string level(200, 'd');
  const int depth = 22;
  const int cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cwd, 0);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdir(level.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(("sibling" + std::to_string(i)).c_str(), 0700), 0);
    std::ofstream("file" + std::to_string(i)) << i;
    ASSERT_EQ(::chdir(level.c_str()), 0);
  }
  ASSERT_EQ(::fchdir(cwd), 0);

  auto always = [](std::uint64_t) { return true; };
  auto hook = [](int, const char*, std::string& path) {
    scan::walk::FileProbe probe;
    probe.path = std::move(path);
    return probe;
  };
  const auto expected = sequential_steps(root_, std::nullopt);
  auto plain = scan::walk::list_tree(root_, std::nullopt, always);
  auto hooked = scan::walk::list_tree(root_, std::nullopt, always, hook);
  ASSERT_TRUE(plain && hooked);
  EXPECT_FALSE(plain->errors.empty());
  EXPECT_EQ(listing_steps(*plain), expected);
  EXPECT_EQ(listing_steps(*hooked), expected);

  // Taken down from inside, as no path reaches the bottom.
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  for (int i = 0; i < depth; ++i) ASSERT_EQ(::chdir(level.c_str()), 0);
  for (int i = depth - 1; i >= 0; --i) {
    ASSERT_EQ(::chdir(".."), 0);
    ASSERT_EQ(::rmdir(level.c_str()), 0);
    ::rmdir(("sibling" + std::to_string(i)).c_str());
    ::unlink(("file" + std::to_string(i)).c_str());
  }
  ASSERT_EQ(::fchdir(cwd), 0);
  ::close(cwd);
}

}  // namespace

namespace {

// A folder swapped for a link while the walk runs: "a" is moved out of the
// tree and a link to a decoy put in its place once "a" is listed, before
// its subdirectory "b" is entered; "x/y" is swapped for a link before it
// is entered. Neither walk ever lists the decoy: "a/b" is still listed,
// through the folder the walk had open; "x/y" is an unreadable folder.
TEST_F(WalkerTest, FolderSwappedForALinkIsNeverFollowed) {
  const fs::path outside = tmp_.path() / "outside";
  auto build = [&] {
    fs::remove_all(outside);
    fs::remove_all(root_ / "a");
    fs::remove_all(root_ / "x");
    fs::create_directories(root_ / "a/b/c");
    std::ofstream(root_ / "a/f") << "x";
    std::ofstream(root_ / "a/b/c/real") << "x";
    fs::create_directories(root_ / "x/y");
    std::ofstream(root_ / "x/g") << "x";
    std::ofstream(root_ / "x/y/real") << "x";
    fs::create_directories(outside / "decoy/b/c");
    std::ofstream(outside / "decoy/secret") << "x";
    std::ofstream(outside / "decoy/b/secret") << "x";
    std::ofstream(outside / "decoy/b/c/secret") << "x";
  };
  // Called with each path the walk meets below the root, from any worker.
  auto swapper = [&](std::once_flag& a_once, std::once_flag& x_once) {
    return [&](const std::string& path) {
      const std::string rel = fs::path(path).lexically_relative(root_).generic_string();
      if (rel.starts_with("a/")) {
        std::call_once(a_once, [&] {
          fs::rename(root_ / "a", outside / "moved-a");
          fs::create_directory_symlink(outside / "decoy", root_ / "a");
        });
      }
      if (rel.starts_with("x/") && !rel.starts_with("x/y/")) {
        std::call_once(x_once, [&] {
          fs::rename(root_ / "x/y", outside / "moved-y");
          fs::create_directory_symlink(outside / "decoy", root_ / "x/y");
        });
      }
    };
  };
  auto check = [&](const std::vector<std::string>& paths, const std::vector<std::string>& errors) {
    for (const std::string& p : paths) EXPECT_EQ(p.find("secret"), std::string::npos) << p;
    EXPECT_NE(std::find(paths.begin(), paths.end(), (root_ / "a/b/c/real").string()), paths.end());
    bool y_error = false;
    for (const std::string& e : errors) y_error |= e.find((root_ / "x/y").string() + ":") != std::string::npos;
    EXPECT_TRUE(y_error);
    EXPECT_EQ(errors.size(), 1u);
  };

  {
    SCOPED_TRACE("walk");
    build();
    std::once_flag a_once, x_once;
    auto swap = swapper(a_once, x_once);
    std::vector<std::string> paths, errors;
    scan::walk::walk_tree(root_, std::nullopt, [&](const scan::walk::WalkEntry* e, const scan::walk::WalkError* err) {
      if (err) {
        errors.push_back(err->message);
        return true;
      }
      paths.push_back(e->path);
      swap(e->path);
      return true;
    });
    check(paths, errors);
  }
  {
    SCOPED_TRACE("parallel listing");
    build();
    std::once_flag a_once, x_once;
    auto swap = swapper(a_once, x_once);
    auto hook = [&](int, const char*, std::string& path) {
      swap(path);
      scan::walk::FileProbe probe;
      probe.path = std::move(path);
      return probe;
    };
    auto listing = scan::walk::list_tree(root_, std::nullopt, [](std::uint64_t) { return true; }, hook);
    ASSERT_TRUE(listing);
    std::vector<std::string> paths, errors;
    for (const auto& e : listing->entries) paths.push_back(e.path);
    for (const auto* f : listing->files) paths.push_back(f->path);
    for (const auto& [at, e] : listing->errors) errors.push_back(e.message);
    check(paths, errors);
  }
  fs::remove(root_ / "a");  // the link: the fixture's teardown expects a folder
  fs::create_directory(root_ / "a");
}

}  // namespace

namespace {

// A folder the folder hook leaves out whole is listed as an empty folder:
// nothing in it is handed to the file hook, entered or named, not even a
// subfolder that cannot be read; the files the hook leaves out elsewhere
// are listed with a probe that says so.
TEST_F(WalkerTest, AFolderLeftOutWholeIsListedEmpty) {
  const fs::path tree = root_ / "held-tree";
  for (const char* file : {"held/x", "held/sub/y", "held/sub/deep/z", "open/w", "open/skip"}) {
    fs::create_directories((tree / file).parent_path());
    std::ofstream(tree / file) << "x";
  }
  fs::create_directories(tree / "held/closed");
  ::chmod((tree / "held/closed").c_str(), 0);
  std::mutex seen_lock;
  std::vector<std::string> handed;
  auto hook = [&](int, const char*, std::string& path) {
    const std::lock_guard lock(seen_lock);
    handed.push_back(fs::path(path).lexically_relative(tree).generic_string());
    scan::walk::FileProbe probe;
    probe.path = std::move(path);
    return probe;
  };
  auto folder = [&](int, const std::string& path, std::span<const std::string_view> names) {
    scan::walk::FolderLeftOut out;
    out.whole = fs::path(path).filename() == "held";
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == "skip") out.files.push_back(k);
    }
    return out;
  };
  auto listing = scan::walk::list_tree(tree, std::nullopt, [](std::uint64_t) { return true; }, hook, {}, folder);
  ::chmod((tree / "held/closed").c_str(), 0700);
  ASSERT_TRUE(listing);
  std::vector<std::string> entries;
  for (const auto& e : listing->entries) entries.push_back(fs::path(e.path).lexically_relative(tree).generic_string());
  std::sort(entries.begin(), entries.end());
  // The file handed over took its path ("").
  EXPECT_EQ(entries, (std::vector<std::string>{"", ".", "held", "open", "open/skip"}));
  EXPECT_TRUE(listing->errors.empty());
  EXPECT_EQ(handed, std::vector<std::string>{"open/w"});
  ASSERT_EQ(listing->files.size(), 2u);
  EXPECT_EQ(std::count_if(listing->files.begin(), listing->files.end(), [](const auto* f) { return f->left_out; }), 1);
}

// A tree 300 levels deep, each level with a file, walked both ways while
// the process may open only 64 descriptors: every entry, no error.
TEST_F(WalkerTest, DeepTreeWalksWithinFewDescriptors) {
  constexpr int kLevels = 300;
  fs::path dir = root_ / "deep";
  for (int i = 0; i < kLevels; ++i) {
    fs::create_directory(dir);
    std::ofstream(dir / "f") << i;
    std::ofstream(dir / "g") << i;
    dir /= "d";
  }
  auto always = [](std::uint64_t) { return true; };
  auto hook = [](int dir_fd, const char* name, std::string& path) {
    scan::walk::FileProbe probe;
    struct stat st;
    probe.alias = ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0;  // seen through its folder
    probe.path = std::move(path);
    return probe;
  };
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto steps = sequential_steps(root_ / "deep", std::nullopt);
  auto listing = scan::walk::list_tree(root_ / "deep", std::nullopt, always, hook);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(steps.size(), 1u + 3u * kLevels - 1u);  // the root, then two files and a folder per level but the last
  for (const std::string& step : steps) EXPECT_FALSE(step.starts_with("error")) << step;
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->errors.empty());
  EXPECT_EQ(listing_steps(*listing), steps);
  EXPECT_EQ(listing->files.size(), 2u * kLevels);
  for (const auto* file : listing->files) EXPECT_FALSE(file->alias) << file->path;
}

}  // namespace
