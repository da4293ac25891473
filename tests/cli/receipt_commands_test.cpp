// The receipt commands run through the built program: printed lines, the
// failure line and the exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "program.h"
#include "exec/receipts/context.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using cli::testing::ProgramRun;
using cli::testing::read_whole_file;

// Each test gets a folder of its own, and the key path lies in a "keys" subfolder that nothing
// here creates, so the key command has to make it.
class ReceiptCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = (dir_ / "keys" / "k.json").string();
  }

  ProgramRun program(std::vector<std::string> args) {
    return cli::testing::run_program(dir_, std::move(args), {"VD_SIGNING_KEY_FILE=" + key_, "NO_COLOR=1"});
  }

  // Declared before dir_, which is initialised from it.
  const vd_test::TempDir tmp_{"vd-cli-receipts"};
  const fs::path dir_ = tmp_.path();
  std::string key_;
};

TEST_F(ReceiptCommandsTest, GenerateKeyThenVerifyALog) {
  const ProgramRun made = program({"generate-signing-key"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err, "");
  std::istringstream lines(made.out);
  std::string written, key_id, pubkey;
  std::getline(lines, written);
  std::getline(lines, key_id);
  std::getline(lines, pubkey);
  EXPECT_EQ(written, "signing key written to: " + key_);
  ASSERT_TRUE(key_id.starts_with("key_id: "));
  const std::string public_prefix = "public key (archive this): ";
  ASSERT_TRUE(pubkey.starts_with(public_prefix));
  // From here on pubkey is the bare key, in the form --pubkey takes.
  pubkey = pubkey.substr(public_prefix.size());
  struct stat st {};
  ASSERT_EQ(::stat(key_.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and set-id bits, so the file must
  // be readable and writable by its owner and nobody else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const ProgramRun again = program({"generate-signing-key"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "generate-signing-key failed: receipt error: receipt write failed: "
                       "refusing to overwrite existing key file: " + key_ + "\n");

  // A log written through a receipt context under that key.
  setenv("VD_SIGNING_KEY_FILE", key_.c_str(), 1);
  // The context is made in this process, not in the child, so the variable has to be in the test's
  // own environment for this call. It is removed before the assertion, so that an early return
  // cannot leave it set.
  auto ctx = exec::receipts::ReceiptContext::from_env_for((dir_ / "journal.json").string());
  unsetenv("VD_SIGNING_KEY_FILE");
  ASSERT_TRUE(ctx.has_value()) << ctx.error().display();
  for (const char* op : {"a", "b", "c"}) {
    ASSERT_TRUE(ctx->emit(exec::receipts::ReceiptOpType::Execute, op, "plan", "", "",
                          exec::receipts::ReceiptStatus::Complete));
  }
  const std::string log = ctx->receipt_path;
  const ProgramRun ok = program({"verify-receipts", "--receipt-file", log, "--pubkey", pubkey});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("\"chain_valid\": true"), std::string::npos);
  // substr(8) cuts off the eight characters of "key_id: ".
  EXPECT_NE(ok.out.find("\"" + key_id.substr(8) + "\""), std::string::npos);

  std::string text = read_whole_file(log);
  // The edit keeps the length and the JSON intact, so only the content differs from what was
  // hashed. It hits the second receipt, which the error calls receipt 1 because it counts from
  // zero.
  text.replace(text.find("\"b\""), 3, "\"B\"");
  std::ofstream(log, std::ios::trunc) << text;
  const ProgramRun bad = program({"verify-receipts", "--receipt-file", log, "--pubkey", pubkey});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("\"tamper_detected\": true"), std::string::npos);
  EXPECT_TRUE(bad.err.starts_with("verify-receipts failed: chain verification failed: "
                                  "receipt_hash mismatch at receipt 1: expected "))
      << bad.err;

  // A missing --receipt-file is answered with the usage line, even though the key given is good.
  const ProgramRun usage = program({"verify-receipts", "--pubkey", pubkey});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, "verify-receipts failed: usage: vantrel-dorrik verify-receipts --receipt-file <PATH> "
                       "--pubkey <HEX> [--out <REPORT_PATH>]\n");
}

}  // namespace
