// What the route tests share: files put and read back, a route's
// acknowledgement as its refusal names it, and a rollback of its journal
// with the receipt key the test named (flow/signing_key.h).
#pragma once

#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "exec/receipt_sink.h"
#include "exec/receipts/context.h"
#include "exec/rollback.h"
#include "flow/route.h"

namespace flow_test {

inline void put(const std::filesystem::path& p, const std::string& body) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << body;
}

inline std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The route's acknowledgement, as its refusal without one names it.
inline std::string route_ack(flow::RouteExecuteRequest request) {
  request.approval_ack.reset();
  auto missing = flow::route_execute(request);
  if (missing) return {};
  const auto open = missing.error().find('"');
  const auto close = missing.error().rfind('"');
  return open == close ? std::string() : missing.error().substr(open + 1, close - open - 1);
}

inline std::expected<exec::executor::RollbackSummary, exec::executor::RollbackError> roll_back(
    const std::string& journal) {
  auto context = exec::receipts::ReceiptContext::resume_from_env_for(journal);
  EXPECT_TRUE(context);
  exec::executor::ContextReceiptSink sink(*context);
  return exec::executor::rollback_journal(journal, sink);
}

}  // namespace flow_test
