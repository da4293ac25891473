// Helpers for the execution tests: files with known
// content, sealed plans around a list of actions, and a receipt recorder
// that can be told to fail.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/approval.h"
#include "exec/hold_judge.h"
#include "exec/receipts/keys.h"
#include "exec/receipt_sink.h"
#include "kit/blake3.h"
#include "plan/action_plan.h"
#include "kit/time.h"
#include "support/temp_dir.h"

namespace exec_test {

inline void write_file(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// In `dir`: a regular file "a.txt" holding "hello", a symbolic link "link"
// to it and an empty folder "folder": one of each kind an open must tell
// apart.
inline void file_link_and_folder(const std::filesystem::path& dir) {
  write_file(dir / "a.txt", "hello");
  std::filesystem::create_symlink(dir / "a.txt", dir / "link");
  std::filesystem::create_directory(dir / "folder");
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline ino_t inode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// The path a failure says what the removed copy held was written back to.
inline std::string written_back_to(const std::string& said) {
  const std::string key = "what it held is written back to ";
  const auto at = said.find(key);
  if (at == std::string::npos) return "";
  const auto end = said.find_first_of(";\n", at + key.size());
  return said.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

inline std::string b3(const std::string& content) { return kit::blake3_hex(content); }

// Names in a directory, hidden ones included.
inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline plan::PlannedAction action(plan::ActionType type, const std::string& source,
                                  std::optional<std::string> target, std::string id = "") {
  static int counter = 0;
  plan::PlannedAction a;
  a.action_id = id.empty() ? "act-" + std::to_string(++counter) : id;
  a.action_type = type;
  a.source_path = source;
  if (target) {
    a.target_path = *target;
    a.inverse = plan::InverseAction{type == plan::ActionType::Hardlink ? plan::ActionType::Copy : plan::ActionType::Move,
                                    *target, source};
  }
  a.confidence = 0.9;
  a.rationale = "test";
  a.requires_approval = true;
  a.filesystem_compatible = true;
  a.preconditions = {"source_exists"};
  // A Quarantine action records what its file held when it was decided on,
  // as the planners do: what the source holds now, when it is a file.
  if (type == plan::ActionType::Quarantine) {
    if (auto digest = kit::blake3_file_hex(source)) a.preconditions.push_back("source_blake3:" + *digest);
  }
  return a;
}

// The deepest folder that holds every source and target of the actions.
inline std::string common_folder(const std::vector<plan::PlannedAction>& actions) {
  std::optional<std::filesystem::path> common;
  auto fold = [&](const std::filesystem::path& path) {
    const std::filesystem::path dir = path.parent_path();
    if (!common) {
      common = dir;
      return;
    }
    std::filesystem::path shared;
    auto a = common->begin();
    auto b = dir.begin();
    for (; a != common->end() && b != dir.end() && *a == *b; ++a, ++b) shared /= *a;
    common = shared;
  };
  for (const auto& a : actions) {
    fold(a.source_path);
    if (a.target_path) fold(*a.target_path);
  }
  return common ? common->string() : std::string();
}

// A sealed plan created a minute ago. A plan of Move actions without a root
// gets the deepest folder holding all its paths.
inline plan::ActionPlan sealed_plan(std::vector<plan::PlannedAction> actions, std::string volume_root = "") {
  bool all_move = !actions.empty();
  for (const auto& a : actions) all_move = all_move && a.action_type == plan::ActionType::Move;
  if (volume_root.empty() && all_move) volume_root = common_folder(actions);
  plan::ActionPlan p;
  p.plan_id = "5b8e2f44-8f0e-4c1a-9d3e-2a6f1c0b7d11";
  p.schema_version = "1.0.0";
  p.created_at = kit::Timestamp{kit::now_utc().seconds - 60, 0};
  p.source_run_id = "run-1";
  p.engine_version = "0.5.0";
  p.bundle_id = "kvr.dorrik.base.v1";
  p.bundle_version = "1.0.0";
  p.volume_root = volume_root;
  p.volume_id = "vol-1";
  p.filesystem_type = "native";
  p.summary.total_actions = actions.size();
  for (const auto& a : actions) ++p.summary.by_type[a.action_type];
  p.actions = std::move(actions);
  p.requires_human_approval = true;
  EXPECT_TRUE(p.seal_checksum().has_value());
  return p;
}

// The plan approved with its own acknowledgement by operator "op".
inline exec::executor::ApprovedActionPlan approve(const plan::ActionPlan& p) {
  auto ack = exec::executor::required_acknowledgement_for_plan(p);
  EXPECT_TRUE(ack.has_value());
  auto approved = exec::executor::ApprovedActionPlan::create(
      p, exec::executor::ExecutionApproval::for_plan(p, "op", ack.value_or("")));
  EXPECT_TRUE(approved.has_value()) << approved.error().display();
  return std::move(*approved);
}

// Records every receipt; fails the request numbered `fail_at` (from 0).
class RecordingSink : public exec::executor::ReceiptSink {
 public:
  std::expected<void, std::string> emit(const exec::executor::ReceiptRequest& request) override {
    if (fail_at && requests.size() == *fail_at) return std::unexpected(std::string("write receipt temp: disk gone"));
    requests.push_back(request);
    return {};
  }
  std::vector<exec::executor::ReceiptRequest> requests;
  std::optional<std::size_t> fail_at;
};

// A recorder whose runs' journals are sealed with a signing key made for
// the test and named by VD_SIGNING_KEY_FILE while it lives, with the
// program's judge of marks set (exec/hold_judge.h): a mark of its runs holds
// their files as the program's marks do.
class SealingSink : public RecordingSink {
 public:
  explicit SealingSink(const std::string& key_file) {
    if (const char* before = ::getenv("VD_SIGNING_KEY_FILE")) key_before_ = before;
    EXPECT_TRUE(exec::receipts::generate_key_file(key_file, kit::format_rfc3339(kit::now_utc())).has_value());
    ::setenv("VD_SIGNING_KEY_FILE", key_file.c_str(), 1);
    auto loaded = exec::receipts::ReceiptSigner::load(exec::receipts::KeyConfig{key_file});
    EXPECT_TRUE(loaded.has_value());
    if (loaded) signer_.emplace(std::move(*loaded));
    exec::install_hold_judge();
  }
  ~SealingSink() override {
    if (key_before_) {
      ::setenv("VD_SIGNING_KEY_FILE", key_before_->c_str(), 1);
    } else {
      ::unsetenv("VD_SIGNING_KEY_FILE");
    }
  }
  SealingSink(const SealingSink&) = delete;
  SealingSink& operator=(const SealingSink&) = delete;
  const exec::receipts::ReceiptSigner* signer() const override { return signer_ ? &*signer_ : nullptr; }
  std::expected<std::vector<exec::executor::ReceiptRequest>, std::string> recorded() const override {
    return requests;
  }

 private:
  std::optional<exec::receipts::ReceiptSigner> signer_;
  std::optional<std::string> key_before_;
};

}  // namespace exec_test
