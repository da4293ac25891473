// The quarantine plan built from decisions stored in a real graph store.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>

#include <fmt/format.h>

#include "support/temp_dir.h"
#include "kit/blake3.h"
#include "plan/plan_json.h"
#include "plan/quarantine_plan.h"

namespace {

using graph::Decision;

// The digest a test's file node records for the file at `path`.
std::string digest_of(const std::string& path) { return kit::blake3_hex("content of " + path); }

// Builds a node without touching the disk. The digest comes from the path, so two nodes differ in
// content unless a test overrides it, and a test can work out the expected digest from the path
// alone.
graph::FileNode file(std::string id, std::string path, std::uint64_t size, bool sacred = false) {
  graph::FileNode n;
  n.id = std::move(id);
  n.path = std::move(path);
  n.size = size;
  n.allocated_size = size;  // as the scan records a file that is not sparse
  n.is_sacred = sacred;
  n.volume_id = "vol-1";
  n.mime_type = "text/plain";
  // As a full scan stores it: a Quarantine action records it.
  n.blake3_hash = digest_of(n.path.native());
  return n;
}

// The review id also forms the decision's own id, so two calls with the same review id give
// decisions with the same id. `second` sets the order in which the decisions were made.
graph::UserDecision decision(std::string review_id, Decision d, std::vector<std::filesystem::path> paths,
                             std::int64_t second) {
  graph::UserDecision u;
  u.id = "decision:" + review_id;
  u.review_id = std::move(review_id);
  u.subject_id = "s";
  u.decision = d;
  u.paths_affected = std::move(paths);
  // An offset from a fixed base keeps the order of decisions independent of the clock.
  u.decided_at = *kit::from_unix(1'700'000'000 + second);
  return u;
}

// Gives each test an empty store in its own directory. A test puts nodes and decisions into it and
// then calls generate, which plans from what is stored at that moment with /q as the quarantine
// folder.
class QuarantinePlan : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = graph::GraphStore::open_with_waiter(dir_.path() / "g.vorn", std::chrono::seconds(0), {});
    ASSERT_TRUE(opened) << opened.error().message();
    store_.emplace(std::move(*opened));
  }
  // A failed ASSERT leaves only this helper, not the test that called it: the failure is recorded
  // and the test goes on.
  void put(std::vector<graph::FileNode> nodes) { ASSERT_TRUE(store_->put_file_nodes_batch(nodes)); }
  void put(const graph::UserDecision& d) { ASSERT_TRUE(store_->put_user_decision(d)); }
  // `pending` stands for the review ids still without an answer. The planner gets them through a
  // callback that can also fail, which a later test uses.
  std::expected<plan::ActionPlan, plan::PlanError> generate(std::vector<std::string> pending = {}) {
    return plan::planner::generate_plan(*store_, "/q", [pending]() {
      return std::expected<std::vector<std::string>, plan::PlanError>(pending);
    });
  }

  // Declared before the store, so the store is destroyed first and is closed before its directory
  // object goes.
  vd_test::TempDir dir_;
  // Optional because it is opened only in SetUp, and because tests with several cases drop it and
  // open another.
  std::optional<graph::GraphStore> store_;
};

// Follows one plan through all its fields: two files to put aside, one path without a node, one
// kept sacred file and one delete decision without paths.
TEST_F(QuarantinePlan, DeleteDecisionsBecomeSealedQuarantineMovesUnderTheFolder) {
  put({file("n1", "/data/a.txt", 10), file("n2", "/data/b.txt", 20), file("n3", "/data/keep.txt", 5, true)});
  put(decision("cluster:exact_duplicate:c1", Decision::Delete, {"/data/a.txt", "/data/b.txt", "/gone/x"}, 1));
  put(decision("cluster:exact_duplicate:c2", Decision::Keep, {"/data/keep.txt"}, 2));
  // Gives no action, yet its review id must still appear among the review items.
  put(decision("cluster:exact_duplicate:c3", Decision::Delete, {}, 3));

  // c1 is both pending and decided, and must be listed once. The ids are given out of order and
  // are expected back sorted, ahead of the notes.
  auto plan = generate({"file:migration_artifact:n9", "cluster:exact_duplicate:c1"});
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->actions.size(), 2u);
  // The second action, whose id ends in the zero-based position 1.
  const plan::PlannedAction& a = plan->actions[1];
  EXPECT_EQ(a.action_id, "quarantine:cluster:exact_duplicate:c1:1");
  EXPECT_EQ(a.action_type, plan::ActionType::Quarantine);
  EXPECT_EQ(a.source_path, "/data/b.txt");
  // The whole source path is kept below the quarantine folder, so files of the same name from
  // different folders do not meet there.
  EXPECT_EQ(a.target_path, std::filesystem::path("/q/data/b.txt"));
  ASSERT_TRUE(a.inverse);
  // The inverse is the same move with its ends swapped, which is what an undo needs.
  EXPECT_EQ(a.inverse->source, "/q/data/b.txt");
  EXPECT_EQ(a.inverse->target, std::filesystem::path("/data/b.txt"));
  EXPECT_EQ(a.rationale, "User decided to quarantine (review cluster:exact_duplicate:c1)");
  EXPECT_EQ(a.source_allocated_bytes, 20u);
  EXPECT_EQ(a.preconditions, (std::vector<std::string>{"source_exists", "source_blake3:" + digest_of("/data/b.txt")}));
  EXPECT_EQ(plan->summary.total_actions, 2u);
  EXPECT_EQ(plan->summary.by_type.at(plan::ActionType::Quarantine), 2u);
  // 10 + 20 bytes. The kept file and /gone/x add nothing.
  EXPECT_EQ(plan->summary.total_space_recoverable, 30u);
  EXPECT_EQ(plan->summary.sacred_nodes_protected, 1u);
  // A path the scan knows nothing of has no content to be held to.
  EXPECT_EQ(plan->review_items,
            (std::vector<std::string>{"cluster:exact_duplicate:c1", "cluster:exact_duplicate:c3",
                                      "file:migration_artifact:n9",
                                      "kept: /gone/x stays in place (review cluster:exact_duplicate:c1): the scan "
                                      "recorded no file there"}));
  // Three review ids and one note on a path that stays, so the count covers both kinds of item.
  EXPECT_EQ(plan->summary.review_items_count, 4u);
  // The folder that both planned sources share. /gone/x gets no action and does not widen it to
  // the root.
  EXPECT_EQ(plan->volume_root, "/data");
  EXPECT_EQ(plan->volume_id, "vol-1");
  EXPECT_EQ(plan->bundle_id, "kvr.dorrik.base.v1");
  EXPECT_EQ(plan->source_run_id, "user-review");
  EXPECT_TRUE(plan->requires_human_approval);
  // Computed again from the actions alone: a changed action no longer matches the checksum, while
  // the review items do not enter into it.
  EXPECT_EQ(plan->checksum, kit::blake3_hex(*plan::canonical_actions_text(plan->actions)));
}

TEST_F(QuarantinePlan, NoDecisionsGiveAnEmptySealedPlanOverTheQuarantineFolder) {
  auto plan = generate({"cluster:exact_duplicate:c1"});
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_TRUE(plan->actions.empty());
  EXPECT_TRUE(plan->summary.by_type.empty());
  EXPECT_EQ(plan->review_items, std::vector<std::string>{"cluster:exact_duplicate:c1"});
  // With no source to derive them from, the root falls back to the quarantine folder and the
  // volume id to "unknown".
  EXPECT_EQ(plan->volume_root, "/q");
  EXPECT_EQ(plan->volume_id, "unknown");
  // An empty list of actions is sealed too.
  EXPECT_FALSE(plan->checksum.empty());
}

TEST_F(QuarantinePlan, EachActionNamesTheKeptCopyAndItsWholeContentDigest) {
  auto kept = file("n1", "/data/keep.txt", 5);
  kept.blake3_hash = std::string(64, 'a');
  // Differs from the other kept copy only in the sampled flag, apart from its name and digest
  // value, so the flag alone must account for the missing kept_copy_blake3 entry.
  auto sampled = file("n3", "/data/big.bin", 5);
  sampled.blake3_hash = std::string(64, 'b');
  sampled.blake3_hash_is_sampled = true;
  put({kept, file("n2", "/data/dup.txt", 5), sampled, file("n4", "/data/dup.bin", 5)});
  auto d = decision("cluster:exact_duplicate:c1", Decision::Delete, {"/data/dup.txt"}, 1);
  // The canonical path names the copy that stays. It is not among the affected paths, which are
  // the ones to put aside.
  d.canonical_path = "/data/keep.txt";
  put(d);
  auto s = decision("cluster:exact_duplicate:c2", Decision::Delete, {"/data/dup.bin"}, 2);
  s.canonical_path = "/data/big.bin";
  put(s);
  auto plan = generate();
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->actions.size(), 2u);
  // The lists are compared whole, so the order of the entries is held as well as their text.
  EXPECT_EQ(plan->actions[0].preconditions,
            (std::vector<std::string>{"source_exists", "kept_copy:/data/keep.txt", "kept_copy_blake3:" + std::string(64, 'a'),
                                      "kept_copy_match:exact", "source_blake3:" + digest_of("/data/dup.txt")}));
  // A sampled digest does not stand for the content: only the path is named.
  EXPECT_EQ(plan->actions[1].preconditions,
            (std::vector<std::string>{"source_exists", "kept_copy:/data/big.bin", "kept_copy_match:exact",
                                      "source_blake3:" + digest_of("/data/dup.bin")}));
}

// A look-alike never holds its kept copy's content: its action records the
// file's own reviewed content too, which the check before the move needs.
TEST_F(QuarantinePlan, ALookAlikeActionRecordsTheContentOfBothFiles) {
  auto kept = file("n1", "/pics/big.png", 50);
  kept.blake3_hash = std::string(64, 'a');
  // Both pictures carry the same perceptual hash while their content digests differ, which makes
  // them look alike without being equal.
  kept.perceptual_hash = "00ff00ff00ff00ff";
  auto small = file("n2", "/pics/small.png", 9);
  small.blake3_hash = std::string(64, 'b');
  small.perceptual_hash = "00ff00ff00ff00ff";
  put({kept, small});
  auto d = decision("cluster:perceptual_duplicate:c1", Decision::Delete, {"/pics/small.png"}, 1);
  // The action of this group is expected to carry look_alike where an exact group's action carries
  // exact.
  d.subject_kind = graph::ReviewFindingKind::PerceptualDuplicate;
  d.canonical_path = "/pics/big.png";
  put(d);
  auto plan = generate();
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->actions.size(), 1u);
  EXPECT_EQ(plan->actions[0].preconditions,
            (std::vector<std::string>{"source_exists", "kept_copy:/pics/big.png", "kept_copy_blake3:" + std::string(64, 'a'),
                                      "kept_copy_match:look_alike", "source_blake3:" + std::string(64, 'b')}));
}

// No action's kept copy is a file the plan puts aside: a file named by two
// decisions goes behind the kept copy that stays, and one whose every kept
// copy is put aside stays in place; the review items say which.
TEST_F(QuarantinePlan, NoKeptCopyIsPutAsideByAnotherAction) {
  // A case gives the decisions to store and, for the resulting plan, the moves with their kept
  // copies and the notes that follow the review ids.
  struct Case {
    std::string name;
    // review id, kept copy, paths, in decision order
    std::vector<std::tuple<std::string, std::string, std::vector<std::filesystem::path>>> decisions;
    std::vector<std::pair<std::string, std::string>> moves;  // source, kept copy, in plan order
    std::vector<std::string> notes;
  };
  // In the first case c1 would keep /d/c behind /d/b, but c2 puts /d/b aside, so /d/c goes behind
  // /d/a, which stays. In the second, following both answers would leave no copy at all: /d/a goes
  // and /d/b stays. In the third, /d/a is decided without a kept copy and goes by itself, which
  // leaves /d/b nothing to be kept behind.
  const std::vector<Case> cases = {
      {"the kept copy of one group is a copy of another",
       {{"c1", "/d/b", {"/d/c"}}, {"c2", "/d/a", {"/d/b", "/d/c"}}},
       {{"/d/b", "/d/a"}, {"/d/c", "/d/a"}},
       {"kept copy: /d/c is kept behind /d/a (review c2): its kept copy /d/b (review c1) is put aside by this plan"}},
      {"two groups keep each other's copy",
       {{"c1", "/d/a", {"/d/b"}}, {"c2", "/d/b", {"/d/a"}}},
       {{"/d/a", "/d/b"}},
       {"kept copy: /d/b stays in place (review c1): every copy it would be kept behind is put aside by this plan"}},
      {"a single file put aside is another group's kept copy",
       {{"c1", "/d/a", {"/d/b"}}, {"c2", "", {"/d/a"}}},
       {{"/d/a", ""}},
       {"kept copy: /d/b stays in place (review c1): every copy it would be kept behind is put aside by this plan"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a store of its own, or the decisions of the case before would enter its
    // plan. The old store is dropped before the next is opened under a new file name.
    store_.reset();
    auto opened = graph::GraphStore::open_with_waiter(dir_.path() / fmt::format("g{}.vorn", ++n), std::chrono::seconds(0), {});
    ASSERT_TRUE(opened) << opened.error().message();
    store_.emplace(std::move(*opened));
    put({file("n1", "/d/a", 1), file("n2", "/d/b", 1), file("n3", "/d/c", 1)});
    std::int64_t second = 0;
    for (const auto& [id, kept, paths] : c.decisions) {
      auto d = decision(id, Decision::Delete, paths, ++second);
      // A decision without a kept copy leaves the field unset, which is not the same as setting an
      // empty path.
      if (!kept.empty()) d.canonical_path = kept;
      put(d);
    }
    auto plan = generate();
    ASSERT_TRUE(plan) << plan.error().display();
    std::vector<std::pair<std::string, std::string>> moves;
    for (const auto& a : plan->actions) {
      std::string kept;
      for (const auto& p : a.preconditions) {
        // 10 is the length of "kept_copy:". The colon matters: kept_copy_blake3 and
        // kept_copy_match entries start with the same word but must not be taken for the path.
        if (p.starts_with("kept_copy:")) kept = p.substr(10);
      }
      moves.emplace_back(a.source_path.string(), kept);
    }
    EXPECT_EQ(moves, c.moves);
    // The review items open with one id per decision, so skipping that many leaves only the notes.
    std::vector<std::string> notes(plan->review_items.begin() + static_cast<std::ptrdiff_t>(c.decisions.size()),
                                   plan->review_items.end());
    EXPECT_EQ(notes, c.notes);
    EXPECT_EQ(plan->summary.total_actions, c.moves.size());
  }
}

// A hard link of the kept copy keeps nothing once it is put aside: it
// stays, and the plan says why; a path with another kept copy goes behind
// that one.
TEST_F(QuarantinePlan, NoFileIsPutAsideBehindAnotherNameOfItself) {
  // These files have to exist: the nodes say nothing about links, so only the disk can show that
  // two paths name one file.
  const std::filesystem::path d = dir_.path() / "data";
  std::filesystem::create_directories(d);
  // Each file holds its own name, which is five bytes long and so agrees with the size 5 in its
  // node.
  for (const char* name : {"a.png", "c.png", "e.png"}) std::ofstream(d / name) << name;
  std::filesystem::create_hard_link(d / "a.png", d / "b.png");
  std::filesystem::create_hard_link(d / "e.png", d / "f.png");
  put({file("a", (d / "a.png").string(), 5), file("b", (d / "b.png").string(), 5),
       file("c", (d / "c.png").string(), 5), file("e", (d / "e.png").string(), 5),
       file("f", (d / "f.png").string(), 5)});
  // b.png is another name of a.png and must stay, while c.png in the same decision is a separate
  // file and goes.
  auto first = decision("c1", Decision::Delete, {d / "b.png", d / "c.png"}, 1);
  first.canonical_path = d / "a.png";
  put(first);
  auto second = decision("c2", Decision::Delete, {d / "f.png"}, 2);
  second.canonical_path = d / "e.png";
  put(second);
  // Offers f.png a second kept copy, c.png, since e.png is only another name of it. But c1 already
  // puts c.png aside, so neither copy will do and f.png stays, with both reasons in its note.
  auto third = decision("c3", Decision::Delete, {d / "f.png"}, 3);
  third.canonical_path = d / "c.png";
  put(third);
  auto plan = generate();
  ASSERT_TRUE(plan) << plan.error().display();
  std::vector<std::string> sources;
  for (const auto& a : plan->actions) sources.push_back(a.source_path.string());
  EXPECT_EQ(sources, (std::vector<std::string>{(d / "c.png").string()}));
  // Skips the three review ids.
  const std::vector<std::string> notes(plan->review_items.begin() + 3, plan->review_items.end());
  EXPECT_EQ(notes,
            (std::vector<std::string>{
                "kept copy: " + (d / "b.png").string() + " stays in place (review c1): its kept copy " +
                    (d / "a.png").string() + " is another name of the same file",
                "kept copy: " + (d / "f.png").string() +
                    " stays in place (review c2): every copy it would be kept behind is put aside by this plan or is "
                    "another name of the same file"}));
}

TEST_F(QuarantinePlan, APathDecidedTwiceIsPlannedAndCountedOnce) {
  put({file("n1", "/data/a.txt", 10)});
  put(decision("cluster:exact_duplicate:c1", Decision::Delete, {"/data/a.txt"}, 1));
  // The doubled slash spells the same path, so the two decisions must be matched by path
  // components and not by text.
  put(decision("file:migration_artifact:n1", Decision::Delete, {"/data//a.txt"}, 2));
  auto plan = generate();
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->actions.size(), 1u);
  // 10 and not 20: the bytes are counted per file, not per decision.
  EXPECT_EQ(plan->summary.total_space_recoverable, 10u);
  // Both review ids are listed even though only one action results, and the repeated path adds no
  // note.
  EXPECT_EQ(plan->review_items.size(), 2u);
}

// The plan's recoverable bytes are what putting the files aside and
// purging them frees: nothing for a file another hard link keeps, the
// blocks of a file all of whose names are put aside once, the allocated
// bytes of a sparse one, the blocks of a small one.
TEST_F(QuarantinePlan, RecoverableBytesAreWhatPurgingTheFilesFrees) {
  const std::filesystem::path d = dir_.path() / "data";
  std::filesystem::create_directories(d);
  std::ofstream(d / "plain.bin") << std::string(3000, 'p');
  std::ofstream(d / "linked.bin") << std::string(5000, 'l');
  // This second name is not in the decision, so the blocks of linked.bin stay in use after a purge
  // and must count as nothing.
  std::filesystem::create_hard_link(d / "linked.bin", d / "other-name.bin");
  std::ofstream(d / "pair.bin") << std::string(9000, 'q');
  // Here both names are decided. Their shared blocks are freed, but only once.
  std::filesystem::create_hard_link(d / "pair.bin", d / "pair-too.bin");
  {
    // Extending an empty file with ftruncate gives it a size of 1 GiB without writing any data.
    const int fd = ::open((d / "sparse.img").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1 << 30), 0);
    ::close(fd);
  }
  struct stat sparse {};
  ASSERT_EQ(::stat((d / "sparse.img").c_str(), &sparse), 0);
  // st_blocks counts units of 512 bytes, whatever the block size of the file system.
  const std::uint64_t sparse_blocks = static_cast<std::uint64_t>(sparse.st_blocks) * 512u;
  // Makes sure the file really is sparse here. If it were fully allocated, the test could not tell
  // its size from its allocated bytes.
  ASSERT_LT(sparse_blocks, 1u << 30);
  // The helper records the full size as allocated, 1 GiB for the sparse file too. The total
  // expected below is far smaller, so it has to come from the files on disk and not from these
  // nodes.
  put({file("p", (d / "plain.bin").string(), 3000), file("l", (d / "linked.bin").string(), 5000),
       file("s", (d / "sparse.img").string(), 1u << 30), file("q1", (d / "pair.bin").string(), 9000),
       file("q2", (d / "pair-too.bin").string(), 9000)});
  put(decision("cluster:exact_duplicate:c1", Decision::Delete,
               {d / "plain.bin", d / "linked.bin", d / "sparse.img", d / "pair.bin", d / "pair-too.bin"}, 1));
  auto plan = generate();
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->actions.size(), 5u);
  struct stat plain {};
  ASSERT_EQ(::stat((d / "plain.bin").c_str(), &plain), 0);
  struct stat pair {};
  ASSERT_EQ(::stat((d / "pair.bin").c_str(), &pair), 0);
  // Five actions but three terms: linked.bin is missing because its other name keeps it, and the
  // pair is counted once.
  EXPECT_EQ(plan->summary.total_space_recoverable,
            static_cast<std::uint64_t>(plain.st_blocks + pair.st_blocks) * 512u + sparse_blocks);
}

// One bad path ends the whole plan with an error, instead of being left out with a note as an
// unknown path is.
TEST_F(QuarantinePlan, UnsafeDecidedPathsFailTheWholePlan) {
  struct Case {
    std::string path;
    plan::PlanError::Kind kind;
  };
  // A sacred file is recognised under another spelling of its path too. Relative paths, dot
  // components and the empty path are refused as invalid, even where the path would resolve to an
  // ordinary file, as /data/./a.txt would.
  const std::vector<Case> cases = {
      {"/data/protected.txt", plan::PlanError::Kind::SacredFile},
      {"/data//protected.txt/", plan::PlanError::Kind::SacredFile},
      {"data/a.txt", plan::PlanError::Kind::Validation},
      {"/data/../etc/passwd", plan::PlanError::Kind::Validation},
      {"/data/./a.txt", plan::PlanError::Kind::Validation},
      {"", plan::PlanError::Kind::Validation},
  };
  put({file("n1", "/data/protected.txt", 10, true)});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fine path decided first does not save the plan.
    put(decision("ok", Decision::Delete, {"/data/fine.txt"}, 0));
    // The id is the same in each round, and the error must name this round's path, so the decision
    // has to take the place of the one stored in the round before.
    put(decision("case", Decision::Delete, {cases[i].path}, 1 + static_cast<std::int64_t>(i)));
    auto plan = generate();
    ASSERT_FALSE(plan) << cases[i].path;
    EXPECT_EQ(plan.error().kind, cases[i].kind) << cases[i].path << ": " << plan.error().display();
    // An empty string is found in any text, so for the empty path the message is searched for the
    // words "decided path" instead.
    EXPECT_NE(plan.error().display().find(cases[i].path.empty() ? "decided path" : cases[i].path),
              std::string::npos)
        << plan.error().display();
  }
}

// Every action records the content its file was decided on: the digest
// the scan stored, else (a quick or metadata scan, a digest sampled for
// the file's size) the file hashed as the plan is made while it is still as
// the scan found it. A file whose content cannot be bound stays in place,
// and a review item says why.
TEST_F(QuarantinePlan, EveryActionRecordsTheContentItIsDecidedOn) {
  const std::filesystem::path d = dir_.path() / "data";
  std::filesystem::create_directories(d);
  // `scanned` builds the node from the file as written, and `after_scan` then changes the file or
  // leaves it alone. The gap between the two is what these cases vary.
  struct Case {
    std::string name;
    std::function<graph::FileNode(const std::string& path)> scanned;  // after the file was written
    std::function<void(const std::string& path)> after_scan;
    std::string recorded;  // the digest recorded; "" when it stays
    std::string note;      // the review item after the review id; "" for none
  };
  const std::string text = "an artifact\n";
  // A node as a scan that reads no content leaves it: no digest, but the real size and
  // modification time.
  const auto quick = [&](const std::string& path) {
    graph::FileNode n = file("n", path, text.size());
    n.blake3_hash.reset();
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Taken from the disk because the planner hashes the file only if both size and time still
    // match. An invented time would make an untouched file look edited.
    n.modified_at = *kit::from_timespec(st.st_mtim);
    return n;
  };
  // "stored" is a marker for the digest in the node, since the path it is built from is known only
  // inside the loop. That digest is not the hash of the file's text, so finding it in the action
  // shows that a stored digest is used without reading the file again.
  const std::vector<Case> cases = {
      {"a digest the scan stored", [&](const std::string& p) { return file("n", p, text.size()); },
       [](const std::string&) {}, "stored", ""},
      {"a quick scan, the file as it found it", quick, [](const std::string&) {}, kit::blake3_hex(text),
       "content: 1 file(s) the scan stored no digest of were hashed as this plan was made, each found with the size "
       "and modification time the scan recorded: their actions hold them to that content"},
      {"a digest sampled for the file's size",
       [&](const std::string& p) {
         // Starts from the quick node so that size and time match and the file may be hashed. The
         // sampled digest must not reach the action, which records the hash of the whole text.
         graph::FileNode n = quick(p);
         n.blake3_hash = std::string(64, 's');
         n.blake3_hash_is_sampled = true;
         return n;
       },
       [](const std::string&) {}, kit::blake3_hex(text), "content: 1 file(s)"},
      {"a quick scan, the file edited since",
       quick, [&](const std::string& p) { std::ofstream(p, std::ios::app) << "a later line\n"; }, "",
       "stays in place (review r): the scan stored no digest of its content and it no longer has the size and "
       "modification time the scan recorded"},
      {"a quick scan, the file gone", quick, [](const std::string& p) { std::filesystem::remove(p); }, "",
       "stays in place (review r): the scan stored no digest of its content and it is gone"},
      {"a quick scan, a link at its name now", quick,
       [&](const std::string& p) {
         // The link points at a file that does not exist, and the note must still speak of a link
         // and not of a missing file.
         std::filesystem::remove(p);
         std::filesystem::create_symlink(d / "elsewhere", p);
       },
       "", "stays in place (review r): the scan stored no digest of its content and a symbolic link is at its name now"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.reset();
    auto opened = graph::GraphStore::open_with_waiter(dir_.path() / fmt::format("r{}.vorn", ++n), std::chrono::seconds(0), {});
    ASSERT_TRUE(opened) << opened.error().message();
    store_.emplace(std::move(*opened));
    // Each case has its own file, so an edit, removal or link in one does not reach the next.
    const std::string path = (d / fmt::format("u{}.txt", n)).string();
    std::ofstream(path) << text;
    // The order matters: the node is taken from the file as just written, the file is changed
    // after that, and only then is the plan made.
    put({c.scanned(path)});
    c.after_scan(path);
    put(decision("r", Decision::Delete, {path}, 1));
    auto plan = generate();
    ASSERT_TRUE(plan) << plan.error().display();
    // The first item is the id of the single review.
    std::vector<std::string> notes(plan->review_items.begin() + 1, plan->review_items.end());
    // No digest to bind means no action: the file stays, and exactly one note gives the reason.
    if (c.recorded.empty()) {
      EXPECT_TRUE(plan->actions.empty());
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0], "kept: " + path + " " + c.note);
      continue;
    }
    ASSERT_EQ(plan->actions.size(), 1u);
    // Replaces the marker with the digest the helper put into the node for this path.
    const std::string recorded = c.recorded == "stored" ? digest_of(path) : c.recorded;
    EXPECT_EQ(plan->actions[0].preconditions, (std::vector<std::string>{"source_exists", "source_blake3:" + recorded}));
    if (c.note.empty()) {
      EXPECT_TRUE(notes.empty());
    } else {
      ASSERT_EQ(notes.size(), 1u);
      // Compared by its start only, because the case with the sampled digest gives a shortened
      // note.
      EXPECT_TRUE(notes[0].starts_with(c.note)) << notes[0];
    }
  }
}

// A file answered keep in any review stays in place, whatever another
// review's answer says, and the plan names each such conflict: a picture
// and its copy kept in their exact group stay when their look-alike group
// with a larger version is answered d; the other look-alike goes.
TEST_F(QuarantinePlan, AFileAnsweredKeepStaysWhateverAnotherAnswerSays) {
  const std::string look = "00ff00ff00ff00ff";
  std::vector<graph::FileNode> nodes = {file("big", "/pics/big.png", 90), file("lib", "/pics/lib/a.png", 9),
                                        file("dl", "/pics/dl/a.png", 9), file("other", "/pics/b.png", 8)};
  // All four share one perceptual hash, as members of one look-alike group would.
  for (auto& node : nodes) node.perceptual_hash = look;
  put(nodes);
  // The keep answer names one copy as affected and the other as canonical. Both must count as
  // answered keep, as the note on /pics/lib/a.png shows.
  auto exact = decision("cluster:exact_duplicate:c1", Decision::Keep, {"/pics/dl/a.png"}, 1);
  exact.canonical_path = "/pics/lib/a.png";
  put(exact);
  // Decided after the keep answer, and still it does not override it for the two shared files.
  auto alike = decision("cluster:perceptual_duplicate:c2", Decision::Delete,
                        {"/pics/lib/a.png", "/pics/dl/a.png", "/pics/b.png"}, 2);
  alike.subject_kind = graph::ReviewFindingKind::PerceptualDuplicate;
  alike.canonical_path = "/pics/big.png";
  put(alike);
  auto plan = generate();
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->actions.size(), 1u);
  EXPECT_EQ(plan->actions[0].source_path, "/pics/b.png");
  // Only the delete review is listed by id. The keep review appears just inside the notes, which
  // follow the order of the paths in the delete decision.
  EXPECT_EQ(plan->review_items,
            (std::vector<std::string>{
                "cluster:perceptual_duplicate:c2",
                "kept: /pics/lib/a.png stays in place (review cluster:perceptual_duplicate:c2): answered keep in "
                "review cluster:exact_duplicate:c1",
                "kept: /pics/dl/a.png stays in place (review cluster:perceptual_duplicate:c2): answered keep in "
                "review cluster:exact_duplicate:c1"}));
}

TEST_F(QuarantinePlan, AFailureOfThePendingFindingsEndsThePlan) {
  // The store holds no decisions, so the callback is the only thing that can fail. Its error must
  // come back as it is, not as a plan with fewer review items.
  auto plan = plan::planner::generate_plan(*store_, "/q", []() {
    return std::expected<std::vector<std::string>, plan::PlanError>(
        std::unexpected(plan::PlanError::store("inconsistent review data: x")));
  });
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().display(), "store: inconsistent review data: x");
}

}  // namespace

// A relative quarantine folder is made absolute when the plan is made, so
// the plan does not depend on where it is later simulated or executed.
TEST_F(QuarantinePlan, ARelativeQuarantineFolderBecomesAbsolute) {
  put({file("n1", "/data/a.txt", 10)});
  put(decision("r1", Decision::Delete, {"/data/a.txt"}, 0));
  // All three spellings mean q below the current directory. The last passes through sub, which the
  // test does not create, so the dots have to be resolved in the path's text.
  for (const std::string relative : {"q", "./q/", "sub/../q"}) {
    auto plan = plan::planner::generate_plan(*store_, relative, []() {
      return std::expected<std::vector<std::string>, plan::PlanError>(std::vector<std::string>{});
    });
    ASSERT_TRUE(plan) << plan.error().display();
    ASSERT_EQ(plan->actions.size(), 1u);
    // Expects the working directory of the test process, read here in the same process that made
    // the plan.
    EXPECT_EQ(plan->actions[0].target_path, std::filesystem::current_path() / "q/data/a.txt") << relative;
  }
}
