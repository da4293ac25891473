#include "report/report_files.h"

#include <cerrno>

#include "kit/file_read.h"
#include "report/generate.h"
#include "report/html_report.h"
#include "report/report_json.h"
#include "report/report_schema.h"
#include "report/schema_validation.h"
#include "report/text_file.h"

namespace report {
namespace {

std::unexpected<ReportFileError> failed(ReportFileStep step, ReportError error) {
  return std::unexpected(ReportFileError{step, std::move(error), std::nullopt});
}

std::unexpected<ReportFileError> write_failed(ReportFileStep step, kit::AtomicWriteError error) {
  return std::unexpected(ReportFileError{step, ReportError::io(error.system_message), std::move(error)});
}

}  // namespace

std::expected<void, ReportFileError> write_report_files(const pipeline::PipelineResult& result,
                                                        const graph::GraphStore& store,
                                                        const std::filesystem::path& root,
                                                        std::optional<std::uint64_t> elapsed_ms,
                                                        const ReportFileTargets& targets,
                                                        const scanner::StepWatch& watch) {
  auto report = generate_report_with_elapsed(result, store, root, elapsed_ms, watch);
  if (!report) return failed(ReportFileStep::Generate, report.error());
  auto valid = targets.schema_path ? validate_report_against_schema(*report, *targets.schema_path)
                                   : validate_report_against_schema_str(*report, builtin_report_schema());
  if (!valid) return failed(ReportFileStep::Validate, valid.error());
  if (watch.stopped()) return failed(ReportFileStep::Validate, ReportError::cancelled());

  // The JSON text, as the writer makes it; a writer failure of its own (not
  // a refused piece) is kept to be told as such.
  std::optional<std::string> serialization;
  auto json_text = [&](const TextSink& put) {
    auto streamed = stream_report_json(*report, put);
    if (!streamed && streamed.error().message != kit::json::Writer::kSinkRefusedMessage) {
      serialization = streamed.error().message;
    }
    return streamed.has_value();
  };

  std::uint64_t json_bytes = 0;
  if (targets.json_path) {
    watch.begin(0, "bytes of report JSON written");
    bool stopped = false;
    auto written = kit::atomic_write_chunks(
        *targets.json_path,
        [&](const kit::ChunkSink& sink) {
          return json_text([&](std::string_view piece) {
            if ((stopped = watch.stopped())) return false;
            json_bytes += piece.size();
            watch.set(json_bytes);
            return sink(piece);
          });
        },
        targets.write_options);
    if (stopped) return failed(ReportFileStep::WriteJson, ReportError::cancelled());
    if (serialization) return failed(ReportFileStep::Generate, ReportError::serialization(*serialization));
    if (!written) return write_failed(ReportFileStep::WriteJson, written.error());
  }
  if (!targets.html_path) return {};

  std::string template_text;
  if (targets.template_path) {
    auto read = read_utf8_file(*targets.template_path);
    if (!read) return failed(ReportFileStep::Render, ReportError::io(read.error()));
    template_text = std::move(*read);
  } else {
    template_text = std::string(builtin_report_template());
  }
  if (!has_report_data_token(template_text)) {
    return failed(ReportFileStep::Render, ReportError::template_data_token_missing());
  }

  // The page takes the report text from the file just written, in pieces;
  // a file that no longer holds what was written is refused.
  std::optional<ReportError> source_error;
  ReportTextSource from_file = [&](const TextSink& put) {
    std::uint64_t read_bytes = 0;
    bool refused = false;
    auto read = kit::read_file_chunks(*targets.json_path, [&](std::string_view piece) {
      read_bytes += piece.size();
      refused = !put(piece);
      return !refused;
    });
    if (!read) {
      source_error = ReportError::io(read.error().text());
      return false;
    }
    if (refused) return false;
    if (read_bytes != json_bytes) {
      source_error = ReportError::io("the report json changed while its page was written");
      return false;
    }
    return true;
  };
  ReportTextSource from_record = json_text;
  watch.begin(0, "bytes of report page written");
  std::uint64_t page_bytes = 0;
  bool stopped = false;
  auto written = kit::atomic_write_chunks(
      *targets.html_path,
      [&](const kit::ChunkSink& sink) {
        return stream_report_html(template_text, targets.json_path ? from_file : from_record,
                                  [&](std::string_view piece) {
                                    if ((stopped = watch.stopped())) return false;
                                    watch.set(page_bytes += piece.size());
                                    return sink(piece);
                                  });
      },
      targets.write_options);
  if (stopped) return failed(ReportFileStep::WriteHtml, ReportError::cancelled());
  if (source_error) return failed(ReportFileStep::Render, *source_error);
  if (serialization) return failed(ReportFileStep::Generate, ReportError::serialization(*serialization));
  if (!written) return write_failed(ReportFileStep::WriteHtml, written.error());
  return {};
}

}  // namespace report
