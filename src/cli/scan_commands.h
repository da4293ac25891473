// The scan command's helpers that other commands (once) and tests use.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/options.h"
#include "policy/bundle.h"
#include "scan/pipeline.h"

namespace cli {

// "root-" followed by a slug of the path: ASCII letters lower-cased, digits
// kept, "_", "-" and "/" as "-", everything else dropped, no "--", no
// leading or trailing "-".
std::string path_scoped_volume_id(std::string_view path);

enum class Preset { Migration };
std::expected<std::optional<Preset>, std::string> parse_preset(const Args& args);

std::expected<pipeline::PipelineOptions, std::string> build_scan_pipeline_opts(const policy::BundleConfig& bundle,
                                                                               std::uint32_t bpm_bucket_width,
                                                                               const std::optional<std::string>& model,
                                                                               const Args& args,
                                                                               pipeline::StageProfile profile);

// "12.35s", "850.00ms", "3.20µs", "12.00ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace cli
