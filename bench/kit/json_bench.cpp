// Writing and reading 100k records the size and shape of a stored file node
// (compact JSON, about 600 bytes each).
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "kit/json_read.h"
#include "kit/json_write.h"
#include "kit/time.h"
#include "kit/uuid.h"

namespace {

// Measures writing and reading JSON records through the kit's writer, parser and record reader,
// using a local record type instead of the store's. The records are built before the timed loop,
// turned into text by one function and filled back from the parsed tree by another, so these two
// must agree on key names. Reading is timed both in full and as parsing alone, which shows how
// much the field conversion adds.
constexpr int kRecords = 100'000;

// Three keys of the written record, media_metadata, assessment and sacred_provenance, have no
// member here and are written as null.
struct Node {
  std::string id, path, relative_path;
  std::uint64_t size = 0, allocated_size = 0;
  std::optional<std::string> blake3_hash, perceptual_hash, content_signature;
  bool blake3_hash_is_sampled = false;
  std::string mime_type;
  std::optional<kit::Timestamp> created_at;
  kit::Timestamp modified_at;
  std::optional<std::string> extension;
  std::vector<std::string> filename_tokens;
  bool is_sacred = false;
  std::string volume_id;
  double confidence = 0.0;
};

std::vector<Node> make_nodes() {
  std::vector<Node> nodes(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    Node& n = nodes[static_cast<std::size_t>(i)];
    n.id = kit::new_uuid_v4();
    n.relative_path = "photos/2024/holiday_" + std::to_string(i) + "-final.jpg";
    n.path = "/Volumes/archive/" + n.relative_path;
    n.size = 1'000'000 + static_cast<std::uint64_t>(i) * 37;
    // Rounds the size up to whole 4096-byte blocks by integer division: 1,000,000 plus 4095 gives
    // 245 blocks, so 1,003,520.
    n.allocated_size = (n.size + 4095) / 4096 * 4096;
    // The other two optional hashes stay empty, so the null branch of the writer is exercised as
    // well.
    n.blake3_hash = std::string(64, 'a');
    n.mime_type = "image/jpeg";
    n.created_at = kit::Timestamp{1'700'000'000 + i, 250'000'000};
    n.modified_at = kit::Timestamp{1'710'000'000 + i, 0};
    n.extension = "jpg";
    n.filename_tokens = {"holiday", std::to_string(i), "final", "jpg"};
    n.volume_id = "root-archive";
    n.confidence = 0.75;
  }
  return nodes;
}

// Writes null for an empty value rather than nothing, because the caller has already written the
// key and a key needs a value.
void write_optional(kit::json::Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

// Each key is followed by its value through the comma operator, which fixes the order of the two
// calls. The text is taken only after the object is closed, and the result is dereferenced without
// a check.
std::string write_node(const Node& n) {
  kit::json::Writer w;
  w.begin_object();
  w.key("id"), w.string(n.id);
  w.key("path"), w.path(n.path);
  w.key("relative_path"), w.string(n.relative_path);
  w.key("size"), w.u64(n.size);
  w.key("allocated_size"), w.u64(n.allocated_size);
  w.key("blake3_hash"), write_optional(w, n.blake3_hash);
  w.key("blake3_hash_is_sampled"), w.boolean(n.blake3_hash_is_sampled);
  w.key("perceptual_hash"), write_optional(w, n.perceptual_hash);
  w.key("content_signature"), write_optional(w, n.content_signature);
  w.key("mime_type"), w.string(n.mime_type);
  w.key("created_at");
  if (n.created_at) {
    w.time(*n.created_at);
  } else {
    w.null();
  }
  w.key("modified_at"), w.time(n.modified_at);
  w.key("extension"), write_optional(w, n.extension);
  w.key("filename_tokens"), w.begin_array();
  for (const auto& t : n.filename_tokens) w.string(t);
  w.end_array();
  w.key("media_metadata"), w.null();
  w.key("assessment"), w.null();
  w.key("is_sacred"), w.boolean(n.is_sacred);
  w.key("sacred_provenance"), w.null();
  w.key("volume_id"), w.string(n.volume_id);
  w.key("confidence"), w.f64(n.confidence);
  w.end_object();
  return *w.take();
}

// Binds each key to a member, then applies the bindings in the final read call, whose status is
// returned. The keys without a member get callbacks that accept whatever value is there, and
// allocated_size is the one field registered as defaulted.
kit::json::Status read_node(const kit::json::Value& v, Node& n) {
  using kit::json::Value;
  return kit::json::RecordReader("FileNode")
      .required("id", n.id)
      .required("path", n.path)
      .required("relative_path", n.relative_path)
      .required("size", n.size)
      .defaulted("allocated_size", n.allocated_size)
      .optional("blake3_hash", n.blake3_hash)
      .required("blake3_hash_is_sampled", n.blake3_hash_is_sampled)
      .optional("perceptual_hash", n.perceptual_hash)
      .optional("content_signature", n.content_signature)
      .required("mime_type", n.mime_type)
      .optional("created_at", n.created_at)
      .required("modified_at", n.modified_at)
      .optional("extension", n.extension)
      .required("filename_tokens", n.filename_tokens)
      .optional("media_metadata", [](const Value&) -> kit::json::Status { return {}; })
      .optional("assessment", [](const Value&) -> kit::json::Status { return {}; })
      .required("is_sacred", n.is_sacred)
      .optional("sacred_provenance", [](const Value&) -> kit::json::Status { return {}; })
      .required("volume_id", n.volume_id)
      .required("confidence", n.confidence)
      .read(v);
}

void BM_Write100kFileNodes(benchmark::State& state) {
  const auto nodes = make_nodes();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Starting over in each iteration leaves the size of one pass after the loop, which is then
    // multiplied by the iterations for throughput and divided by the record count for the average.
    bytes = 0;
    for (const Node& n : nodes) {
      std::string text = write_node(n);
      bytes += text.size();
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bytes_per_record"] = static_cast<double>(bytes) / kRecords;
}
BENCHMARK(BM_Write100kFileNodes)->Unit(benchmark::kMillisecond);

void BM_Read100kFileNodes(benchmark::State& state) {
  const auto nodes = make_nodes();
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  // Serialising stays outside the timed loop, and the byte total covers one pass over the texts.
  for (const Node& n : nodes) {
    texts.push_back(write_node(n));
    bytes += texts.back().size();
  }
  for (auto _ : state) {
    for (const std::string& text : texts) {
      auto v = kit::json::parse(text);
      Node n;
      // The parse result is tested first, so a failed parse is never dereferenced.
      if (!v || !read_node(*v, n)) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Read100kFileNodes)->Unit(benchmark::kMillisecond);

void BM_Parse100kFileNodesTreeOnly(benchmark::State& state) {
  const auto nodes = make_nodes();
  std::vector<std::string> texts;
  for (const Node& n : nodes) texts.push_back(write_node(n));
  for (auto _ : state) {
    for (const std::string& text : texts) {
      auto v = kit::json::parse(text);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_Parse100kFileNodesTreeOnly)->Unit(benchmark::kMillisecond);

}  // namespace
