// Writes the seed corpus of the reader fuzz targets: documents the
// program's own writers make from the records of the test fixtures (a
// plan, a journal, a signed receipt log and its key file, a checkpoint, a
// decision, a census), the report fixtures and built-in bundle and styles,
// analysis files and ADTS streams as the scan tests build them, and small
// images of every format the probe reads.
// Usage: reader_fuzz_seeds OUTPUT_DIR (fuzz/corpus).
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "census/census.h"
#include "exec/journal.h"
#include "exec/receipts/chain.h"
#include "exec/receipts/crypto.h"
#include "exec/receipts/keys.h"
#include "graph/checkpoint_json.h"
#include "graph/user_decision.h"
#include "kit/atomic_write.h"
#include "plan/plan_json.h"
#include "policy/base_bundle.h"
#include "policy/structure_profile.h"
#include "scan/anlz_builder.h"
#include "scan/audio_fixtures.h"
#include "plan/plan_fixture.h"

namespace fs = std::filesystem;

namespace {

// Set once by main before any seed function runs, and read by each write. While it is still empty,
// a seed would land in a path relative to the current directory.
fs::path out_dir;

// Puts one seed at out_dir/target/name, creating the directories on the way. A failed write ends
// the process with status 1, so callers have no result to check. Names must differ within one
// target.
void write(const std::string& target, const std::string& name, std::string_view bytes) {
  fs::create_directories(out_dir / target);
  auto written = kit::atomic_write((out_dir / target / name).string(), bytes);
  if (!written) {
    std::fprintf(stderr, "cannot write %s/%s\n", target.c_str(), name.c_str());
    std::exit(1);
  }
}

// Reads a file of the source tree, found through VD_SOURCE_DIR, which the build must define.
// Binary mode keeps the bytes as they are on disk, and a file that can't be opened ends the run
// with status 1.
std::string source_file(const std::string& relative) {
  std::ifstream file(std::string(VD_SOURCE_DIR) + "/" + relative, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", relative.c_str());
    std::exit(1);
  }
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Dereferences the parse result unchecked, so the text must be valid RFC 3339. Pass literals only.
kit::Timestamp at(const char* text) { return *kit::parse_rfc3339(text); }

// One plan with two actions: the fixture's own, and a copy with several optional fields reset, so
// that the seed shows these fields both present and absent.
plan::ActionPlan sample_plan() {
  plan::PlannedAction copy = plan_test::worked_action();
  copy.action_id = "a-2";
  copy.action_type = plan::ActionType::Quarantine;
  // The quotes must be escaped in JSON and the two hex bytes are one UTF-8 letter. The dot ends
  // the last hex escape; a digit or a letter from a to f there would be read as part of it.
  copy.source_path = "/data/inbox/b \"quoted\" \xc3\xa9.txt";
  copy.target_path.reset();
  copy.inverse.reset();
  copy.category.reset();
  copy.source_allocated_bytes.reset();
  copy.stale_score = 0.5;
  return plan_test::plan_with({plan_test::worked_action(), copy});
}

// The plan is built first because the journal entries and the receipts carry its plan_id, and the
// kit_json seeds at the end reuse the plan and the receipt log.
void json_seeds() {
  plan::ActionPlan p = sample_plan();
  write("plan_json", "plan", *plan::plan_to_json(p));
  write("plan_json", "actions", *plan::canonical_actions_text(p.actions));

  using exec::executor::JournalEntry;
  JournalEntry done;
  done.op_id = "op-1";
  done.plan_id = p.plan_id;
  done.source = "/data/inbox/a.jpg";
  done.target = "/data/photos/a.jpg";
  done.inverse_action = plan::ActionType::Move;
  done.inverse_source = done.target;
  done.inverse_target = done.source;
  done.preconditions = {"source_exists"};
  done.status = exec::executor::JournalStatus::Complete;
  done.confidence = 0.75;
  done.rationale = "by type";
  done.started_at = at("2025-03-01T09:15:02.123456Z");
  done.completed_at = at("2025-03-01T09:15:03Z");
  done.content_hash = std::string(64, 'a');
  JournalEntry quarantined = done;
  quarantined.op_id = "op-2";
  quarantined.action = plan::ActionType::Quarantine;
  quarantined.status = exec::executor::JournalStatus::Failed;
  quarantined.error = "target exists";
  quarantined.quarantined_at = at("2025-03-01T09:15:04+02:00");
  quarantined.ttl_days = 30;
  quarantined.purge_eligible_at = at("2025-03-31T09:15:04Z");
  write("journal_json", "journal", *exec::executor::journal_to_json({done, quarantined}));
  write("journal_json", "empty", *exec::executor::journal_to_json({}));
  // Times at the edges of what a written time stamp can show, with offsets.
  std::string edges = *exec::executor::journal_to_json({done});
  for (auto [written, edge] : {std::pair{"2025-03-01T09:15:02.123456Z", "9999-12-31T23:59:59.999999999+00:00"},
                               std::pair{"2025-03-01T09:15:03Z", "0000-01-01T00:00:00-00:01"}}) {
    // The time must appear in the journal text exactly as spelled here: if find misses, replace
    // throws out_of_range. The length replaced is that of the old text, so 27 characters can give
    // way to 35.
    edges.replace(edges.find(written), std::string_view(written).size(), edge);
  }
  write("journal_json", "edge-times", edges);

  // A log of two receipts signed with the first key of RFC 8032's tests.
  using namespace exec::receipts;
  exec::receipts::crypto::init();
  crypto::Seed seed{};
  const char* seed_hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  // Two hex digits make one byte, so i = 0 reads "9d" and gives 157. The 64 digits fill 32 bytes,
  // and a longer Seed would read past them.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = std::uint8_t(std::stoi(std::string(seed_hex + 2 * i, 2), nullptr, 16));
  auto key = crypto::SigningKey::from_seed(seed);
  // Made before the key is moved into the signer below; key must not be used after that move. The
  // verifier in run_receipt_log holds the public half of this same RFC 8032 pair, so a new seed
  // here needs a new public key there.
  KeyFile key_file = KeyFile::from_keypair(key, "2025-03-01T09:15:02Z");
  ReceiptSigner signer{key_file.key_id, std::move(key)};
  ReceiptChain chain;
  std::string log;
  for (auto [type, status] : {std::pair{ReceiptOpType::Execute, ReceiptStatus::Complete},
                              std::pair{ReceiptOpType::Rollback, ReceiptStatus::RolledBack}}) {
    ReceiptOp op{type, "op-1", p.plan_id, std::string(64, 'b'), std::string(64, 'c'), status};
    // Both receipts go through the same chain in this order, and each becomes one line ended by a
    // newline. The kit_json receipt seed relies on that newline to cut out the first line.
    log += chain.append_at(op, signer, at("2025-03-01T09:15:02.5Z"))->to_jsonl().value() + "\n";
  }
  write("receipt_log", "log", log);
  write("receipt_log", "key-file", key_file.to_json());

  std::string meta;
  (void)graph::write_json(meta, graph::CheckpointMeta{"/data/inbox", at("2025-03-01T09:15:02.123Z"), 42});
  write("checkpoint_json", "meta", meta);
  std::string entry;
  (void)graph::write_json(entry, graph::CheckpointEntry{"photos/a.jpg", 1740820502, 123456789, 4096,
                                                        std::string(64, 'd'), true});
  write("checkpoint_json", "entry", entry);

  graph::UserDecision decision;
  decision.id = "decision:r-1";
  decision.review_id = "r-1";
  decision.subject_id = "cluster-7";
  decision.subject_kind = graph::ReviewFindingKind::PerceptualDuplicate;
  decision.decision = graph::Decision::Keep;
  decision.paths_affected = {"/data/a.jpg", "/data/b.jpg"};
  decision.canonical_path = "/data/a.jpg";
  decision.decided_at = at("2025-03-01T09:15:02Z");
  decision.notes = "keep the sharper one";
  std::string decision_text;
  (void)graph::write_json(decision_text, decision);
  write("decision_json", "decision", decision_text);
  graph::UserDecision bare = decision;
  bare.canonical_path.reset();
  bare.notes.reset();
  bare.paths_affected.clear();
  // The string is used again for the second decision, so it is emptied first to keep the two texts
  // from running together.
  decision_text.clear();
  (void)graph::write_json(decision_text, bare);
  write("decision_json", "bare", decision_text);

  // The figures agree with each other: 2 + 1 files make 3, 8192 + 4096 bytes make 12288, and 12288
  // less the 8192 allocated leaves the 4096 sparse bytes.
  census::CensusReport report;
  report.total_files = 3;
  report.total_bytes = 12288;
  report.total_allocated_bytes = 8192;
  report.sparse_bytes = 4096;
  report.sparse_file_count = 1;
  report.dir_count = 2;
  report.buckets = {{"images", 2, 8192, 66.7}, {"documents", 1, 4096, 33.3}};
  report.top_extensions = {{"jpg", 2, 8192}};
  report.largest_files = {{"/data/a.jpg", 4096, 4096, "Active"}};
  report.stale_buckets = {{"hot", 2}, {"cold", 1}};
  report.caveats = {"sizes are logical"};
  write("census_json", "census", census::to_pretty_json(report));
  write("census_json", "packet", source_file("tests/cli/golden/census_packet.json"));

  write("report_json", "small", source_file("tests/report/fixtures/small_report.json"));
  write("report_json", "golden", source_file("tests/report/golden/report.json"));

  // The kit reader takes a little of everything above, and the corners of
  // the JSON grammar.
  write("kit_json", "plan", *plan::plan_to_json(p));
  // The whole log is two JSON values on two lines; the first line alone is a single document.
  write("kit_json", "receipt", log.substr(0, log.find('\n')));
  write("kit_json", "small-report", source_file("tests/report/fixtures/small_report.json"));
  // Holds the smallest signed and largest unsigned 64-bit integers, the first integer past the
  // latter, and an exponent beyond the range of a double.
  write("kit_json", "scalars",
        R"([0, -0, 1.5e-3, -9223372036854775808, 18446744073709551615, 18446744073709551616, 1E400, true, false, null])");
  write("kit_json", "strings", R"({"a": "\u00e9\ud83d\ude00\n\t\"\\\/", "a": "twice", "": ["caf)"
                               "\xc3\xa9"
                               R"("], "t": "2025-03-01T09:15:02.123456789+02:00"})");
  // Arrays and objects together nest deeper than the max_depth of 16 that run_kit_json gives its
  // strict parse.
  write("kit_json", "nested", "[[[[[[[[[[[[[[[[[[{\"x\":{\"Move\":null}}]]]]]]]]]]]]]]]]]");
}

void toml_seeds() {
  write("bundle_toml", "base", policy::base_bundle_text());
  for (auto& [name, profile] : {std::pair{"media-archive", policy::StructureProfile::media_archive_default()},
                                std::pair{"flat-type", policy::StructureProfile::flat_type_default()},
                                std::pair{"greek-gods", policy::StructureProfile::greek_gods_default()}}) {
    write("template_toml", name, profile.to_toml_string());
  }
  // Written by hand to mix spellings: folders holds an inline table beside a plain array, and the
  // last two lists use table headers.
  write("template_toml", "inline-and-arrays", R"(id = "mine"
title = "Mine"
folders = [{ path = "Photos/Raw", purpose = "camera files" }, ["Docs"]]
type_map = { images = "Photos", documents = "Docs" }
glob_rules = [["*.cr2", "", "", "Photos/Raw"]]
[[date_bucket_rules]]
pattern = "IMG_*"
dest = "/Photos/{year}/"
[[category_overrides]]
category = "Images"
dest = "Photos"
)");
}

void binary_seeds() {
  write("anlz", "full",
        anlz_test::Builder()
            .beat_grid({{12800, 0}, {12800, 469}, {12850, 938}})
            .cue_list({1, 0, 2})
            .cue_list({3}, true)
            .path(u"/Contents/Artist/track \u00e9.mp3")
            .other("PWAV", "xyz")
            .bytes());
  write("anlz", "path-only", anlz_test::Builder().path(u"/a.mp3").bytes());

  write("adts", "frames", audio_test::adts_frames(4));
  // The ID3v2 tag stands before the first frame, so the stream does not begin with an ADTS header.
  write("adts", "tagged", audio_test::id3v2({{"TIT2", "title"}}) + audio_test::adts_frames(3, 200, 3));
  write("adts", "short-frame", audio_test::adts_frames(1, 7));
}

// Small images of every format, 6 x 4 pixels of a gradient.
constexpr int kWidth = 6, kHeight = 4;

// Rows run from the top, three bytes a pixel in RGB order without padding, 72 bytes in all. The
// last pixel is 200, 180, 128; a width above 7 or a height above 5 would wrap the byte values.
std::vector<std::uint8_t> gradient() {
  std::vector<std::uint8_t> rgb;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) rgb.insert(rgb.end(), {std::uint8_t(40 * x), std::uint8_t(60 * y), 128});
  return rgb;
}

std::string png_bytes() {
  auto rgb = gradient();
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kWidth;
  image.height = kHeight;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With no buffer this call only reports the size needed; the second call writes the image. A row
  // stride of 0 means tightly packed rows, as gradient makes them.
  png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr);
  out.resize(size);
  return out;
}

std::string jpeg_bytes(bool progressive) {
  auto rgb = gradient();
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  // Starting from null makes jpeg_mem_dest allocate the buffer itself, which leaves it to this
  // function to free.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = kWidth;
  cinfo.image_height = kHeight;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Needs in_color_space set beforehand. Quality and progression follow it, because it resets the
  // compression parameters to their defaults.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 80, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // jpeg_write_scanlines advances next_scanline, which moves the row on and ends the loop. Rows
    // are 18 bytes, so row 2 starts at byte 36.
    JSAMPROW row = rgb.data() + cinfo.next_scanline * kWidth * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // The buffer and size are final only after jpeg_finish_compress, and the bytes must be copied
  // before the free below.
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

std::string webp_bytes(bool lossless) {
  auto rgb = gradient();
  std::uint8_t* output = nullptr;
  std::size_t size = lossless ? WebPEncodeLosslessRGB(rgb.data(), kWidth, kHeight, kWidth * 3, &output)
                              : WebPEncodeRGB(rgb.data(), kWidth, kHeight, kWidth * 3, 75, &output);
  std::string out(reinterpret_cast<char*>(output), size);
  // The encoder allocated the output, so it goes back through the library's own free once copied.
  WebPFree(output);
  return out;
}

// Low byte first; bits above the 16th are dropped. The braces build a string of exactly two
// characters, so zero gives two zero bytes and not an empty string.
std::string le16(std::uint32_t v) { return {char(v), char(v >> 8)}; }

std::string bmp_bytes() {
  auto rgb = gradient();
  // BMP rows are padded to a multiple of four bytes: 18 becomes 20.
  std::size_t row = (kWidth * 3 + 3) & ~std::size_t(3);
  std::string pixels;
  // A positive height in the header means the bottom row is stored first, and each pixel goes out
  // as blue, green, red.
  for (int y = kHeight - 1; y >= 0; --y) {
    std::string line;
    for (int x = 0; x < kWidth; ++x) {
      const std::uint8_t* p = &rgb[(y * kWidth + x) * 3];
      line += {char(p[2]), char(p[1]), char(p[0])};
    }
    line.resize(row, '\0');
    pixels += line;
  }
  std::string info = audio_test::le32(40) + audio_test::le32(kWidth) + audio_test::le32(kHeight) + le16(1) +
                     le16(24) + audio_test::le32(0) + audio_test::le32(std::uint32_t(pixels.size())) +
                     audio_test::le32(2835) + audio_test::le32(2835) + audio_test::le32(0) + audio_test::le32(0);
  // The file header takes 14 bytes and the info header 40, so the pixels start at 54 and the file
  // is 54 + 80 = 134 bytes long.
  std::string header = "BM" + audio_test::le32(std::uint32_t(14 + info.size() + pixels.size())) +
                       audio_test::le32(0) + audio_test::le32(std::uint32_t(14 + info.size()));
  return header + info + pixels;
}

// A baseline little-endian TIFF: one strip of uncompressed RGB.
std::string tiff_bytes() {
  auto rgb = gradient();
  std::string pixels(rgb.begin(), rgb.end());
  struct Tag {
    std::uint16_t id, type;
    std::uint32_t count, value;
  };
  // These offsets must match the order of the appends below: 8 bytes of header, 8 of bit depths
  // with padding, then the pixels at 16.
  const std::uint32_t bits_offset = 8, pixels_offset = 16;
  // TIFF wants the entries in ascending order of id, so a new one must go in its place.
  std::vector<Tag> tags = {{256, 3, 1, kWidth},      {257, 3, 1, kHeight},  {258, 3, 3, bits_offset},
                           {259, 3, 1, 1},           {262, 3, 1, 2},        {273, 4, 1, pixels_offset},
                           {277, 3, 1, 3},           {278, 3, 1, kHeight},  {279, 4, 1, std::uint32_t(pixels.size())}};
  // The directory follows the 72 pixel bytes, at 16 + 72 = 88. TIFF wants this offset even.
  std::uint32_t ifd_offset = pixels_offset + std::uint32_t(pixels.size());
  std::string out = "II" + le16(42) + audio_test::le32(ifd_offset);
  out += le16(8) + le16(8) + le16(8) + le16(0);  // bits per sample at 8
  out += pixels;
  out += le16(std::uint32_t(tags.size()));
  for (const Tag& t : tags) {
    out += le16(t.id) + le16(t.type) + audio_test::le32(t.count);
    // A single 16-bit value fills the first half of the four-byte field and zeros the rest. The
    // three bit depths need six bytes, so their field holds an offset instead.
    out += t.type == 3 && t.count == 1 ? le16(t.value) + le16(0) : audio_test::le32(t.value);
  }
  // A zero offset to the next directory marks this one as the last.
  out += audio_test::le32(0);
  return out;
}

// The names are only labels: run_image_probe tries every input as each of its five formats.
void image_seeds() {
  write("image_probe", "png", png_bytes());
  write("image_probe", "jpeg", jpeg_bytes(false));
  write("image_probe", "jpeg-progressive", jpeg_bytes(true));
  write("image_probe", "webp-lossy", webp_bytes(false));
  write("image_probe", "webp-lossless", webp_bytes(true));
  write("image_probe", "bmp", bmp_bytes());
  write("image_probe", "tiff", tiff_bytes());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: reader_fuzz_seeds OUTPUT_DIR\n");
    return 2;
  }
  // Must come before the seed functions, which write through out_dir. Wrong usage returns 2, while
  // a failed read or write exits with 1 from the helpers.
  out_dir = argv[1];
  json_seeds();
  toml_seeds();
  binary_seeds();
  image_seeds();
  return 0;
}
