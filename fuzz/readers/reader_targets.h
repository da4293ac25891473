#pragma once
// The runs of the fuzz targets over the program's readers of outside bytes,
// shared with the test that replays their seeds and the inputs they once
// crashed on (tests/fuzz). Each run hands the input to a reader's public
// entry point and checks what the reader promises: a value or an error
// with a text, never a crash or a read outside the input; and for the
// formats with one written form, a value that reads back writes out the
// same bytes again. A broken promise aborts with a line saying which.
//
// Thread rules: every run is a plain function of its input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "census/census_delta.h"
#include "exec/journal.h"
#include "exec/receipts/chain.h"
#include "exec/receipts/context.h"
#include "exec/receipts/keys.h"
#include "graph/checkpoint_json.h"
#include "graph/user_decision.h"
#include "kit/json_read.h"
#include "kit/json_tree.h"
#include "kit/json_write.h"
#include "plan/plan_json.h"
#include "plan/seal.h"
#include "policy/bundle.h"
#include "policy/structure_profile.h"
#include "report/report_contract.h"
#include "report/report_json.h"
#include "report/report_schema.h"
#include "report/schema_validation.h"
#include "scan/readers/adts_reader.h"
#include "scan/readers/anlz_reader.h"
#include "scan/readers/image_decode.h"
#include "scan/readers/rekordbox.h"

namespace reader_fuzz {

using Input = std::span<const std::uint8_t>;

inline void must(bool holds, const char* promise) {
  if (holds) return;
  std::fprintf(stderr, "broken promise: %s\n", promise);
  std::abort();
}

inline std::string_view text_of(Input in) { return {reinterpret_cast<const char*>(in.data()), in.size()}; }

// The kit's strict JSON reader: both option sets, the typed decoders of
// the basic field types on the top value, and a tree that parses writes
// out compact text that parses to the same tree.
inline void run_kit_json(Input in) {
  namespace json = kit::json;
  std::string_view text = text_of(in);
  auto strict = json::parse(text, {.reject_duplicate_keys = true, .max_depth = 16});
  if (!strict) must(!strict.error().message.empty(), "strict parse error has a message");
  auto value = json::parse(text);
  if (!value) {
    must(!value.error().to_string().empty(), "parse error has a text");
    must(!strict, "strict parse accepts only what the lenient parse accepts");
    return;
  }
  std::string s;
  bool b;
  std::uint64_t u64;
  std::uint32_t u32;
  std::uint8_t u8;
  std::int64_t i64;
  std::int32_t i32;
  double f64;
  float f32;
  kit::Timestamp t;
  std::vector<std::string> list;
  std::map<std::string, std::uint64_t> counts;
  std::optional<std::vector<double>> reals;
  (void)json::decode(*value, s);
  (void)json::decode(*value, b);
  (void)json::decode(*value, u64);
  (void)json::decode(*value, u32);
  (void)json::decode(*value, u8);
  (void)json::decode(*value, i64);
  (void)json::decode(*value, i32);
  (void)json::decode(*value, f64);
  (void)json::decode(*value, f32);
  (void)json::decode(*value, t);
  (void)json::decode(*value, list);
  (void)json::decode(*value, counts);
  (void)json::decode(*value, reals);
  static constexpr std::string_view kNames[] = {"Move", "Copy", "Delete"};
  std::size_t index = 0;
  if (json::decode_enum(*value, kNames, index)) must(index < std::size(kNames), "enum index in range");

  std::string compact = json::to_compact(json::to_tree(*value));
  auto again = json::parse(compact);
  must(again.has_value(), "the compact text of a parsed value parses");
  must(json::to_compact(json::to_tree(*again)) == compact, "the compact text reads back to the same text");
}

// Plans and action lists: a plan that reads writes out a text that reads
// back and writes out byte for byte the same.
inline void run_plan_json(Input in) {
  std::string_view text = text_of(in);
  if (auto plan = plan::plan_from_json(text)) {
    (void)plan::checksum_matches(*plan);
    auto written = plan::plan_to_json(*plan);
    must(written.has_value(), "a plan that reads can be written");
    auto again = plan::plan_from_json(*written);
    must(again.has_value(), "a written plan reads back");
    auto rewritten = plan::plan_to_json(*again);
    must(rewritten.has_value() && *rewritten == *written, "a plan writes out the same bytes after reading back");
  } else {
    must(!plan.error().empty(), "plan error has a text");
  }
  if (auto actions = plan::actions_from_json(text)) {
    auto canonical = plan::canonical_actions_text(*actions);
    must(canonical.has_value(), "actions that read have a canonical text");
    auto again = plan::actions_from_json(*canonical);
    must(again.has_value(), "the canonical actions text reads back");
    auto recanonical = plan::canonical_actions_text(*again);
    must(recanonical.has_value() && *recanonical == *canonical, "actions give the same canonical text again");
    (void)plan::actions_checksum(*actions);
  } else {
    must(!actions.error().empty(), "actions error has a text");
  }
}

// Execution journals: read, written, read back to equal entries and the
// same bytes.
inline void run_journal_json(Input in) {
  auto entries = exec::executor::journal_from_json(text_of(in));
  if (!entries) {
    must(!entries.error().empty(), "journal error has a text");
    return;
  }
  auto written = exec::executor::journal_to_json(*entries);
  must(written.has_value(), "a journal that reads can be written");
  auto again = exec::executor::journal_from_json(*written);
  must(again.has_value() && *again == *entries, "a written journal reads back to the same entries");
  auto rewritten = exec::executor::journal_to_json(*again);
  must(rewritten.has_value() && *rewritten == *written, "a journal writes out the same bytes after reading back");
}

// Receipt logs and the signing key file: every receipt that reads gives a
// line that reads back to the same line; a log is verified under a fixed
// key (it fails, without a crash).
inline void run_receipt_log(Input in) {
  using namespace exec::receipts;
  std::string_view text = text_of(in);
  auto receipts = parse_receipt_log(text);
  if (receipts) {
    for (const SignedReceipt& receipt : *receipts) {
      (void)receipt.canonical_form();
      (void)receipt.canonical_hash();
      auto line = receipt.to_jsonl();
      if (!line) continue;
      auto again = SignedReceipt::from_jsonl(*line);
      must(again.has_value(), "a receipt line that was written reads back");
      auto reline = again->to_jsonl();
      must(reline.has_value() && *reline == *line, "a receipt line writes out the same bytes after reading back");
    }
    static const auto verifier =
        ReceiptVerifier::from_public_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    if (verifier) {
      if (auto verified = ReceiptChain::verify_all(*receipts, *verifier); !verified) (void)verified.error().display();
    }
  } else {
    must(receipts.error().line >= 1, "receipt line numbers count from 1");
    (void)receipts.error().error.display();
  }
  if (auto key = KeyFile::from_json_bytes(text)) {
    (void)key->signing_key();
    std::string json = key->to_json();
    auto again = KeyFile::from_json_bytes(json);
    must(again.has_value() && again->to_json() == json, "a key file writes out the same bytes after reading back");
  }
}

// The stored form of a scan checkpoint, header and entry.
inline void run_checkpoint_json(Input in) {
  std::string_view text = text_of(in);
  if (auto meta = graph::read_checkpoint_meta(text)) {
    std::string written;
    must(graph::write_json(written, *meta).has_value(), "a checkpoint header that reads can be written");
    auto again = graph::read_checkpoint_meta(written);
    must(again.has_value() && *again == *meta, "a written checkpoint header reads back equal");
    std::string rewritten;
    must(graph::write_json(rewritten, *again).has_value() && rewritten == written,
         "a checkpoint header writes out the same bytes after reading back");
  }
  if (auto entry = graph::read_checkpoint_entry(text)) {
    std::string written;
    must(graph::write_json(written, *entry).has_value(), "a checkpoint entry that reads can be written");
    auto again = graph::read_checkpoint_entry(written);
    must(again.has_value() && *again == *entry, "a written checkpoint entry reads back equal");
    std::string rewritten;
    must(graph::write_json(rewritten, *again).has_value() && rewritten == written,
         "a checkpoint entry writes out the same bytes after reading back");
  }
}

// An operator's recorded review decision.
inline void run_decision_json(Input in) {
  auto decision = graph::read_user_decision(text_of(in));
  if (!decision) return;
  std::string written;
  must(graph::write_json(written, *decision).has_value(), "a decision that reads can be written");
  auto again = graph::read_user_decision(written);
  must(again.has_value() && *again == *decision, "a written decision reads back equal");
  std::string rewritten;
  must(graph::write_json(rewritten, *again).has_value() && rewritten == written,
       "a decision writes out the same bytes after reading back");
}

// Census documents as the census delta reads them: totals that read
// compared with themselves move nothing, and with zero totals by their
// values; the delta text is JSON.
inline void run_census_json(Input in) {
  auto totals = census::delta::read_totals(text_of(in));
  if (!totals) {
    must(!totals.error().empty(), "census error has a text");
    return;
  }
  auto same = census::delta::compute_census_delta(*totals, *totals, "before", "after");
  must(same.total_files_delta == 0 && same.total_bytes_delta == 0 && same.total_allocated_delta == 0 &&
           same.sparse_bytes_delta == 0,
       "a census compared with itself moves nothing");
  auto grown = census::delta::compute_census_delta({}, *totals, "empty", "after");
  must(grown.after_totals == *totals && grown.before_totals == census::delta::Totals{},
       "the delta carries the totals of both documents");
  must(grown.total_files_delta == static_cast<std::int64_t>(totals->total_files), "a delta is after minus before");
  auto written = census::delta::to_pretty_json(grown);
  must(kit::json::parse(written).has_value(), "the delta text is JSON");
}

// The report JSON: both readers, the report contract, the schema check; a
// report that reads writes out a text that reads back and writes out the
// same bytes.
inline void run_report_json(Input in) {
  std::string_view text = text_of(in);
  if (auto tree = kit::json::parse(text)) {
    (void)report::read_report_value(*tree);
    if (auto facts = report::contract_facts_from_json(*tree)) (void)report::validate_contract(*facts);
  }
  (void)report::validate_report_json_against_schema_str(text, report::builtin_report_schema());
  auto read = report::read_report_json(text);
  if (!read) {
    must(!read.error().to_string().empty(), "report error has a text");
    return;
  }
  auto written = report::write_report_json(*read);
  must(written.has_value(), "a report that reads can be written");
  auto again = report::read_report_json(*written);
  must(again.has_value(), "a written report reads back");
  auto rewritten = report::write_report_json(*again);
  must(rewritten.has_value() && *rewritten == *written, "a report writes out the same bytes after reading back");
}

// Policy bundles (TOML): a bundle or an error with a text.
inline void run_bundle_toml(Input in) {
  auto bundle = policy::parse_bundle(text_of(in), "fuzz.toml");
  if (!bundle) must(!policy::to_string(bundle.error()).empty(), "bundle error has a text");
}

// Structure templates (TOML): a template that reads writes out a text that
// reads back to an equal profile and the same text.
inline void run_template_toml(Input in) {
  using policy::StructureProfile;
  auto profile = StructureProfile::from_toml_str(text_of(in));
  if (!profile) {
    must(!policy::to_string(profile.error()).empty(), "template error has a text");
    return;
  }
  (void)profile->type_map_pairs();
  (void)profile->render_tree_markdown("root");
  std::string written = profile->to_toml_string();
  auto again = StructureProfile::from_toml_str(written);
  must(again.has_value(), "a written template reads back");
  must(*again == *profile, "a written template reads back to an equal profile");
  must(again->to_toml_string() == written, "a template writes out the same text after reading back");
}

// Track analysis files: parsed sections, and the track they name.
inline void run_anlz(Input in) {
  auto file = scan::rekordbox::parse_anlz(in);
  if (!file) {
    must(!file.error().message.empty(), "analysis file error has a text");
    return;
  }
  (void)scan::rekordbox::track_of(*file);
}

// ADTS audio: the same estimate from memory and through reads at offsets,
// and no read past a size that claims more than the data holds.
inline void run_adts(Input in) {
  auto from_bytes = scan::adts::estimate_bytes(in);
  auto read_at = [in](std::uint64_t offset, std::span<std::uint8_t> buffer) -> std::size_t {
    if (offset >= in.size()) return 0;
    std::size_t n = std::min<std::size_t>(buffer.size(), in.size() - offset);
    std::copy_n(in.begin() + std::ptrdiff_t(offset), n, buffer.begin());
    return n;
  };
  auto through_reads = scan::adts::estimate(in.size(), read_at);
  must(from_bytes.has_value() == through_reads.has_value() &&
           (!from_bytes || (from_bytes->frames == through_reads->frames &&
                            from_bytes->duration_ms == through_reads->duration_ms &&
                            from_bytes->sample_rate_hz == through_reads->sample_rate_hz)),
       "the estimate from memory equals the one through reads");
  if (from_bytes) must(from_bytes->frames > 0 && from_bytes->sample_rate_hz > 0, "an estimate has frames and a rate");
  (void)scan::adts::estimate(in.size() + 4096, read_at);  // a file that shrank while read
}

// Image headers: the dimension probe of every format on the input, and a
// decode capped at a few thousand pixels where the probe answers.
inline void run_image_probe(Input in) {
  using scan::image::ImageFormat;
  for (ImageFormat format : {ImageFormat::Jpeg, ImageFormat::Png, ImageFormat::Webp, ImageFormat::Bmp,
                             ImageFormat::Tiff}) {
    auto size = scan::image::probe_image_size(in, format);
    if (!size) {
      must(!size.error().empty(), "probe error has a text");
      continue;
    }
    constexpr std::uint64_t kMaxPixels = 1 << 14;
    auto image = scan::image::decode_image(in, format, kMaxPixels, 8, 8);
    if (!image) continue;
    must(image->width > 0 && image->height > 0 && std::uint64_t(image->width) * image->height <= kMaxPixels,
         "a decoded image is within the pixel cap");
    must(image->pixels.size() == std::size_t(image->width) * image->height * 3, "a decoded image holds its pixels");
    (void)scan::image::resize_to_luma(*image, 9, 8);
  }
}

}  // namespace reader_fuzz
