#include "kit/output_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "kit/text.h"

namespace kit {

namespace {

constexpr std::size_t kHeadBytes = 4096;

std::string_view skip_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' ||
                           text.front() == '\t')) {
    text.remove_prefix(1);
  }
  return text;
}

// The first key of the JSON object at the start of `text` ("" when there is
// none); `text` is left after the key.
std::string_view first_key(std::string_view& text) {
  text = skip_space(text);
  if (text.empty() || text.front() != '{') return {};
  text = skip_space(text.substr(1));
  if (text.empty() || text.front() != '"') return {};
  const auto close = text.find('"', 1);
  if (close == std::string_view::npos) return {};
  const std::string_view key = text.substr(1, close - 1);
  text.remove_prefix(close + 1);
  return key;
}

std::string_view first_key_of(std::string_view text) { return first_key(text); }

// The first key of the first object of a JSON array; "]" for an empty one.
std::string_view first_element_key(std::string_view text) {
  text = skip_space(text);
  if (text.empty() || text.front() != '[') return {};
  text = skip_space(text.substr(1));
  if (!text.empty() && text.front() == ']') return "]";
  return first_key(text);
}

bool starts_json(std::string_view head) {
  head = skip_space(head);
  return !head.empty() && (head.front() == '{' || head.front() == '[');
}

bool is_text(std::string_view head) {
  if (head.find('\0') != std::string_view::npos) return false;
  // A character cut by the 4 KiB limit is no sign of binary content.
  for (std::size_t cut = 0; cut < 4 && cut < head.size(); ++cut) {
    if (is_valid_utf8(head.substr(0, head.size() - cut))) return true;
  }
  return head.empty();
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool is_database(std::string_view head) {
  return head.size() >= kDatabaseMagic.size() &&
         std::memcmp(head.data(), kDatabaseMagic.data(), kDatabaseMagic.size()) == 0;
}

bool is_plan(std::string_view head) {
  const std::string_view key = first_key_of(head);
  return key == "plan_id" || key == "proposals";
}

bool is_journal(std::string_view head) {
  const std::string_view key = first_element_key(head);
  return key == "]" || key == "op_id" || key == "entry_id";
}

bool is_html(std::string_view head) {
  head = skip_space(head);
  return starts_with_ci(head, "<!doctype html") || starts_with_ci(head, "<html");
}

bool is_summary(std::string_view head) { return head.starts_with("# Vantrel Dorrik"); }

// Outputs of the strict kinds: none of them is ever replaced by an output
// of another kind.
bool is_strict_kind(std::string_view head) {
  return is_database(head) || is_plan(head) || is_journal(head) || is_html(head) || is_summary(head);
}

struct ReadHead {
  std::string bytes;
  int error = 0;
};

ReadHead read_head(const std::string& path) {
  ReadHead out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  out.bytes.resize(kHeadBytes);
  std::size_t done = 0;
  while (done < kHeadBytes) {
    const ssize_t n = ::read(fd, out.bytes.data() + done, kHeadBytes - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      break;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.bytes.resize(done);
  return out;
}

}  // namespace

std::string_view output_kind_word(OutputKind kind) {
  switch (kind) {
    case OutputKind::Database: return "database";
    case OutputKind::Plan: return "plan";
    case OutputKind::Journal: return "journal";
    case OutputKind::Summary: return "summary";
    case OutputKind::Stats: return "statistics";
    case OutputKind::ReportJson: return "report JSON";
    case OutputKind::ReportHtml: return "HTML report";
    case OutputKind::Census: return "census";
    case OutputKind::Packet: return "packet";
    case OutputKind::Document: return "output";
  }
  return "output";
}

bool looks_like_output(OutputKind kind, std::string_view head) {
  switch (kind) {
    case OutputKind::Database: return is_database(head);
    case OutputKind::Plan: return is_plan(head);
    case OutputKind::Journal: return is_journal(head);
    case OutputKind::Summary: return is_summary(head);
    case OutputKind::ReportHtml: return is_html(head);
    // JSON outputs of many shapes: any JSON text that is none of the
    // strict kinds above.
    // Statistics and reports open with a key of their own: a user's JSON
    // file is never taken for one.
    case OutputKind::Stats: return first_key_of(head) == "audio_metadata" && is_text(head);
    case OutputKind::ReportJson: return first_key_of(head) == "_meta" && is_text(head);
    case OutputKind::Census:
    case OutputKind::Packet: return starts_json(head) && is_text(head) && !is_strict_kind(head);
    // Profiles, transcripts, bins: any text that is none of the strict kinds.
    case OutputKind::Document: return is_text(head) && !is_strict_kind(head);
  }
  return false;
}

std::string OutputRefusal::display() const {
  return fmt::format("refusing to write {}: {}", utf8_lossy(path), reason);
}

std::expected<void, OutputRefusal> check_output(const std::string& path, const OutputClaim& claim) {
  auto refuse = [&](std::string reason) { return std::unexpected(OutputRefusal{path, std::move(reason)}); };
  // The same name given twice, for files that may not exist yet.
  std::error_code ec;
  const std::filesystem::path spelled = std::filesystem::weakly_canonical(path, ec);
  for (const std::string& other : claim.others) {
    std::error_code other_ec;
    if (!ec && !other.empty() && std::filesystem::weakly_canonical(other, other_ec) == spelled && !other_ec) {
      return refuse(fmt::format("it is the same file as {}", utf8_lossy(other)));
    }
  }
  struct stat link_st {};
  if (::lstat(path.c_str(), &link_st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return refuse(fmt::format("cannot read it: {}", std::strerror(errno)));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (S_ISLNK(link_st.st_mode)) return refuse("it is a symbolic link that leads nowhere");
    return refuse(fmt::format("cannot read it: {}", std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) {
    // A file is never renamed over a folder, so a text output's own write
    // reports a folder in its place; every other output refuses it here.
    if (claim.kind == OutputKind::Document) return {};
    return refuse("it is a folder");
  }
  if (!S_ISREG(st.st_mode)) return refuse("it is not a regular file");
  for (const std::string& other : claim.others) {
    struct stat other_st {};
    if (other.empty() || ::stat(other.c_str(), &other_st) != 0) continue;
    if (other_st.st_dev == st.st_dev && other_st.st_ino == st.st_ino) {
      return refuse(fmt::format("it is the same file as {}", utf8_lossy(other)));
    }
  }
  if (st.st_size == 0) return {};
  ReadHead head = read_head(path);
  if (head.error != 0) return refuse(fmt::format("cannot read it: {}", std::strerror(head.error)));
  if (!looks_like_output(claim.kind, head.bytes)) {
    const std::string_view word = output_kind_word(claim.kind);
    return refuse(fmt::format("it is an existing file that is not a {} (only an earlier {} is replaced)", word, word));
  }
  return {};
}

}  // namespace kit
