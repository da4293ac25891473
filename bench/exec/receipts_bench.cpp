// Cost of the receipt chain: making one receipt (canonical form, BLAKE3,
// Ed25519 signature), verifying a log, what a rollback or purge pays to
// open a long log and read it again, and a whole run of emits.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exec/journal_bounds.h"
#include "exec/receipts/chain.h"
#include "exec/receipts/context.h"
#include "exec/receipts/keys.h"

namespace {

using namespace exec::receipts;

ReceiptSigner make_signer() {
  auto key = crypto::SigningKey::generate();
  return ReceiptSigner{derive_key_id(key.public_key()), std::move(key)};
}

ReceiptOp sample_op(std::int64_t i) {
  return ReceiptOp{ReceiptOpType::Execute, "op-" + std::to_string(i), "3fa85f64-5717-4562-b3fc-2c963f66afa6",
                   std::string(64, 'a'), std::string(64, 'b'), ReceiptStatus::Complete};
}

void BM_AppendAt(benchmark::State& state) {
  ReceiptSigner signer = make_signer();
  ReceiptChain chain;
  std::int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(chain.append_at(sample_op(i++), signer, kit::now_utc()));
}
BENCHMARK(BM_AppendAt);

void BM_VerifyAll(benchmark::State& state) {
  ReceiptSigner signer = make_signer();
  ReceiptVerifier verifier{signer.signing_key.public_key(), signer.key_id};
  ReceiptChain chain;
  std::vector<SignedReceipt> receipts;
  for (std::int64_t i = 0; i < state.range(0); ++i) receipts.push_back(*chain.append_at(sample_op(i), signer, {}));
  for (auto _ : state) benchmark::DoNotOptimize(ReceiptChain::verify_all(receipts, verifier));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VerifyAll)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// What a rollback or purge of a journal with n receipts pays before its
// first change: opening its context (the log read and every signature
// verified) and reading the log again under the journal's lock after one
// more receipt was appended (only that one's signature is verified again).
void BM_OpenAndReread(benchmark::State& state) {
  std::string dir_pattern = (std::filesystem::temp_directory_path() / "vd-receipts-bench-XXXXXX").string();
  std::string dir = mkdtemp(dir_pattern.data());
  std::string key_path = dir + "/k.json";
  (void)generate_key_file(key_path, "2025-01-01T00:00:00.000000Z");
  setenv(std::string(kSigningKeyEnv).c_str(), key_path.c_str(), 1);
  const std::string journal = dir + "/run.json";
  {
    auto ctx = ReceiptContext::from_env_for(journal);
    std::vector<ReceiptOp> ops;
    for (std::int64_t i = 0; i < state.range(0); ++i) ops.push_back(sample_op(i));
    (void)ctx->emit_batch(ops);
  }
  for (auto _ : state) {
    auto ctx = ReceiptContext::resume_from_env_for(journal);
    if (!ctx || !ctx->reread(exec::executor::kUnboundReceiptLogLimit)) state.SkipWithError("the log did not read");
    state.PauseTiming();
    {
      auto other = ReceiptContext::resume_from_env_for(journal);
      (void)other->reread(exec::executor::kUnboundReceiptLogLimit);
      auto op = sample_op(-1);
      (void)other->emit(op.op_type, op.op_id, op.plan_id, op.inputs_hash, op.outputs_hash, op.status);
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(ctx->reread());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenAndReread)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

// One run of n receipts into a fresh log of a journal, as an execution does.
void BM_EmitRun(benchmark::State& state) {
  std::string dir_pattern = (std::filesystem::temp_directory_path() / "vd-receipts-bench-XXXXXX").string();
  std::string dir = mkdtemp(dir_pattern.data());
  std::string key_path = dir + "/k.json";
  (void)generate_key_file(key_path, "2025-01-01T00:00:00.000000Z");
  setenv(std::string(kSigningKeyEnv).c_str(), key_path.c_str(), 1);
  int run = 0;
  for (auto _ : state) {
    auto ctx = ReceiptContext::from_env_for(dir + "/run" + std::to_string(run++) + ".json");
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      auto op = sample_op(i);
      benchmark::DoNotOptimize(ctx->emit(op.op_type, op.op_id, op.plan_id, op.inputs_hash, op.outputs_hash, op.status));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EmitRun)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
