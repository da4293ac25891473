// A receipt key made for a test and named in VD_SIGNING_KEY_FILE while the
// object lives, for runs made in this process. One at a time: the variable
// is the process's.
#pragma once

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "exec/receipts/keys.h"

namespace flow_test {

class SigningKey {
 public:
  explicit SigningKey(const std::filesystem::path& key) {
    EXPECT_TRUE(exec::receipts::generate_key_file(key.string(), "2026-01-01T00:00:00Z"));
    ::setenv("VD_SIGNING_KEY_FILE", key.c_str(), 1);
  }
  ~SigningKey() { ::unsetenv("VD_SIGNING_KEY_FILE"); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
};

}  // namespace flow_test
