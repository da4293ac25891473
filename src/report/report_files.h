// The report files of one scan: the report JSON and its HTML page written
// straight into their (staged) destinations through the kit's atomic writer,
// each as it is made.
//
// The steps, the first failure ending the call: generate the report record
// (Generate), check it against the schema (Validate: the built-in one or the
// schema file), write the JSON text (WriteJson), read the template (Render:
// the built-in one or the template file; a template without the data token
// is refused before the page is begun), write the page (WriteHtml). The
// check runs on a thread of its own beside the writing, and a file is only
// put in place once the check has passed: a report that fails it fails at
// Validate with every destination as it was, whatever else failed after. Neither
// text is ever held whole: the JSON goes to its file piece by piece as the
// writer makes it, and the page is the template with the JSON file's bytes,
// read back in pieces, pasted in place of the token (or, when no JSON file
// is asked for, the JSON text made again piece by piece). A destination
// whose write fails is left as it was.
//
// Thread rules: runs on the caller's thread and one thread of its own,
// which it waits for before it returns (and, when asked, a thread that
// gives the record back, waited for by the handle it leaves); shares
// nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "graph/store.h"
#include <functional>
#include <memory>

#include "kit/atomic_write.h"
#include "report/generate.h"
#include "report/report_error.h"
#include "scan/pipeline/pipeline.h"

namespace report {

struct ReportFileTargets {
  std::optional<std::string> json_path;      // where the report JSON goes
  std::optional<std::string> html_path;      // where the page goes
  std::optional<std::string> schema_path;    // a schema file in place of the built-in schema
  std::optional<std::string> template_path;  // a template file in place of the built-in template
  kit::AtomicWriteOptions write_options;
  // Asked before each chunk of file nodes is read and before each piece of
  // either file is written; true ends generation (Generate, with the
  // store's Cancelled error) or the file being written (its destination
  // stays as it was).
  graph::CancelCheck cancel;
  // Told the size of each piece written to either file, for a heartbeat.
  std::function<void(std::uint64_t bytes)> written;
  // When set, the report record the files were made from is given back on
  // a thread of its own once they are done (a large report is many small
  // blocks), and this is set to a handle whose last copy waits for that
  // thread.
  std::shared_ptr<void>* releasing = nullptr;
  // The folders (held open by the caller) that json_path and html_path are
  // names in, each file written and read back through its own, so that a
  // folder swapped for a link meanwhile changes nothing; AT_FDCWD: the
  // paths are reached as they are (write_options.dir_fd is then used as
  // the writer's options say).
  int json_folder = AT_FDCWD;
  int html_folder = AT_FDCWD;
  // The earlier files at json_path and html_path that the writes may
  // replace, as the caller looked at them (kit::AtomicWriteOptions::
  // replaces); none: the names are free, as a scan's staged names are, and
  // a file there is refused.
  std::optional<kit::LookedFile> json_replaces;
  std::optional<kit::LookedFile> html_replaces;
};

enum class ReportFileStep { Generate, Validate, WriteJson, Render, WriteHtml };

struct ReportFileError {
  ReportFileStep step = ReportFileStep::Generate;
  // Generate, Validate, Render: the report error.
  ReportError error;
  // WriteJson, WriteHtml: the writer's failure.
  std::optional<kit::AtomicWriteError> write;
};

std::expected<void, ReportFileError> write_report_files(const scan::pipeline::PipelineResult& result,
                                                        const graph::GraphStore& store,
                                                        const std::filesystem::path& root,
                                                        std::optional<std::uint64_t> elapsed_ms,
                                                        const ReportFileTargets& targets);

// The same with the graph already gathered (see generate.h), which it uses
// up; its Generate step is then the report made from it.
std::expected<void, ReportFileError> write_report_files(const scan::pipeline::PipelineResult& result,
                                                        GatheredGraph gathered, const std::filesystem::path& root,
                                                        std::optional<std::uint64_t> elapsed_ms,
                                                        const ReportFileTargets& targets);

}  // namespace report
