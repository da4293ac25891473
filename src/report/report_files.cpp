#include "report/report_files.h"

#include <cerrno>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <tuple>
#include <optional>

#include "kit/background_release.h"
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

std::expected<void, ReportFileError> write_files(const std::expected<DorrikReportV1, ReportError>& report,
                                                 const ReportFileTargets& targets);

// The files of a record, which is given back once they are done with what
// is left of the graph it was made from (on a thread of its own when the
// targets ask for it).
std::expected<void, ReportFileError> write_and_release(std::expected<DorrikReportV1, ReportError> report,
                                                       const ReportFileTargets& targets,
                                                       std::optional<GatheredGraph> gathered = std::nullopt) {
  auto written = write_files(report, targets);
  if (targets.releasing) *targets.releasing = kit::release_in_background(std::move(report), std::move(gathered));
  return written;
}

std::expected<void, ReportFileError> write_files(const std::expected<DorrikReportV1, ReportError>& report,
                                                 const ReportFileTargets& targets) {
  if (!report) return failed(ReportFileStep::Generate, report.error());
  // The record is checked against the schema on a thread of its own while
  // its text is written: the first file's last piece waits for the verdict,
  // and a report that fails it is never written (the producer gives up, so
  // the destination stays as it was).
  const DorrikReportV1& record = *report;
  const auto check = [&record, &targets] {
    return targets.schema_path ? validate_report_against_schema(record, *targets.schema_path)
                               : validate_report_against_schema_str(record, builtin_report_schema());
  };
  // Without a thread to be had, the check is made when its verdict is asked.
  std::future<std::expected<void, ReportError>> checking;
  try {
    checking = std::async(std::launch::async, check);
  } catch (const std::exception&) {
    checking = std::async(std::launch::deferred, check);
  }
  std::optional<std::expected<void, ReportError>> verdict;
  auto checked = [&] {
    if (!verdict) verdict.emplace(checking.get());
    return verdict->has_value();
  };
  // Whatever ends this call first, the check is waited for before the
  // record it reads goes.
  struct Join {
    std::future<std::expected<void, ReportError>>& checking;
    ~Join() {
      if (checking.valid()) checking.wait();
    }
  } join{checking};
  auto invalid = [&]() -> std::optional<std::unexpected<ReportFileError>> {
    if (!checked()) return failed(ReportFileStep::Validate, verdict->error());
    return std::nullopt;
  };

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

  // Once the operator asks to stop, the next piece is refused: a long file
  // ends within a piece of the request and its destination stays as it was.
  auto heeding = [&targets](const kit::ChunkSink& sink) {
    return kit::ChunkSink([&targets, &sink](std::string_view piece) {
      if (targets.cancel && targets.cancel()) {
        errno = ECANCELED;
        return false;
      }
      if (!sink(piece)) return false;
      if (targets.written) targets.written(piece.size());
      return true;
    });
  };

  // Each file's writer options: through its own folder, when the caller
  // holds one, over the earlier file it names.
  auto options_in = [&targets](int folder, const std::optional<std::string>& path,
                               const std::optional<kit::LookedFile>& replaces) {
    kit::AtomicWriteOptions options = targets.write_options;
    options.replaces = replaces;
    if (folder != AT_FDCWD) {
      options.dir_fd = folder;
      if (options.shown_path.empty() && path) options.shown_path = *path;
    }
    return options;
  };
  std::uint64_t json_bytes = 0;
  if (targets.json_path) {
    auto written = kit::atomic_write_chunks(
        *targets.json_path,
        [&](const kit::ChunkSink& raw) {
          const kit::ChunkSink sink = heeding(raw);
          return json_text([&](std::string_view piece) {
                   json_bytes += piece.size();
                   return sink(piece);
                 }) &&
                 checked();
        },
        options_in(targets.json_folder, targets.json_path, targets.json_replaces));
    if (auto bad = invalid()) return *bad;
    if (serialization) return failed(ReportFileStep::Generate, ReportError::serialization(*serialization));
    if (!written) return write_failed(ReportFileStep::WriteJson, written.error());
  }
  if (!targets.html_path) {
    if (auto bad = invalid()) return *bad;
    return {};
  }

  std::string template_text;
  if (targets.template_path) {
    auto read = read_utf8_file(*targets.template_path);
    if (!read) {
      if (auto bad = invalid()) return *bad;
      return failed(ReportFileStep::Render, ReportError::io(read.error()));
    }
    template_text = std::move(*read);
  } else {
    template_text = std::string(builtin_report_template());
  }
  if (!has_report_data_token(template_text)) {
    if (auto bad = invalid()) return *bad;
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
    }, targets.json_folder);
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
  auto written = kit::atomic_write_chunks(
      *targets.html_path,
      [&](const kit::ChunkSink& raw) {
        const kit::ChunkSink sink = heeding(raw);
        return stream_report_html(template_text, targets.json_path ? from_file : from_record, sink) && checked();
      },
      options_in(targets.html_folder, targets.html_path, targets.html_replaces));
  if (auto bad = invalid()) return *bad;
  if (source_error) return failed(ReportFileStep::Render, *source_error);
  if (serialization) return failed(ReportFileStep::Generate, ReportError::serialization(*serialization));
  if (!written) return write_failed(ReportFileStep::WriteHtml, written.error());
  return {};
}

}  // namespace

std::expected<void, ReportFileError> write_report_files(const scan::pipeline::PipelineResult& result,
                                                        const graph::GraphStore& store,
                                                        const std::filesystem::path& root,
                                                        std::optional<std::uint64_t> elapsed_ms,
                                                        const ReportFileTargets& targets) {
  return write_and_release(generate_report_with_elapsed(result, store, root, elapsed_ms, targets.cancel), targets);
}

std::expected<void, ReportFileError> write_report_files(const scan::pipeline::PipelineResult& result,
                                                        GatheredGraph gathered, const std::filesystem::path& root,
                                                        std::optional<std::uint64_t> elapsed_ms,
                                                        const ReportFileTargets& targets) {
  auto report = generate_report_from_gathered(result, std::move(gathered), root, elapsed_ms);
  return write_and_release(std::move(report), targets, std::move(gathered));
}

}  // namespace report
