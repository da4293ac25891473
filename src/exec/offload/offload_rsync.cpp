/*
 * Copies one local file to a host with rsync over ssh, checks the remote copy by size and content
 * digest, and can then remove the local file. rsync_two_gate runs the whole path: spec check,
 * local folder opened, protected paths, leftover tokens, copy, verify, evict; the first failure
 * ends it. Questions to the remote are shell commands sent through ssh_run, and an unexpected
 * reply is an error, never a pass. Verify and evict reach the file through one open LocalFolder,
 * and evict verifies again before it removes anything.
 */
#include "exec/offload/offload_rsync.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "exec/file_digest.h"
#include "exec/fs_ops.h"
#include "exec/receipts/crypto.h"
#include "kit/atomic_write.h"
#include "kit/beneath.h"
#include "kit/blake3.h"
#include "kit/path_confine.h"
#include "kit/json_write.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/uuid.h"
#include "platform/process.h"
#include "policy/protected_paths.h"

namespace exec::offload_rsync {

namespace {

using K = RsyncErrorKind;

// Leaves both sizes at zero. SizeMismatch, whose message prints them, is therefore built directly
// in verify_open.
std::unexpected<OffloadRsyncError> fail(K kind, std::string text) {
  return std::unexpected(OffloadRsyncError{kind, std::move(text), 0, 0});
}

// "Some(code)" for an exit code, "None" for a signal.
std::string exit_text(int status) { return status < 0 ? std::string("None") : fmt::format("Some({})", status); }

// The first `limit` characters of `bytes` as lossy UTF-8.
std::string first_chars(const std::string& bytes, std::size_t limit) {
  // Decoding comes first, so the limit counts characters and not bytes: 200 two-byte letters under
  // a limit of 200 give 400 bytes, and no character is cut in half.
  const std::string text = kit::utf8_lossy(bytes);
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < limit; ++count) {
    // A step of at least one byte keeps the cut moving even if the sequence length came back as
    // zero.
    at += std::max<std::size_t>(1, kit::utf8_sequence_length(text, at));
  }
  return text.substr(0, at);
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// The local file's size. A symbolic link is refused: its content is not the
// file the operator named for removal, and evicting it would remove only the
// link.
RsyncResult<std::uint64_t> local_size(const std::string& path) {
  struct stat st {};
  // lstat looks at the name itself, while the stat below would follow a link and report its
  // target. A failing lstat falls through to stat, whose own failure is reported as SourceMissing.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return fail(K::Config, fmt::format("local path is a symbolic link: {}", path));
  }
  if (::stat(path.c_str(), &st) != 0) return fail(K::SourceMissing, path);
  if (!S_ISREG(st.st_mode)) return fail(K::Config, fmt::format("local path is not a file: {}", path));
  return static_cast<std::uint64_t>(st.st_size);
}

// The components of the relative path, empty ones dropped.
std::vector<std::string_view> rel_components(std::string_view rel) {
  // "a//b/" gives "a" and "b". The views point into the caller's string, which has to outlive
  // them.
  std::vector<std::string_view> parts;
  while (!rel.empty()) {
    const auto slash = rel.find('/');
    const auto part = rel.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return parts;
}

// BLAKE3 at its usual length and SHA-256 are both 32 bytes, so 64 digits. Upper case is refused
// because digests are compared as text.
bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string kind_text(RemoteKind kind) {
  switch (kind) {
    case RemoteKind::Absent: return "nothing there";
    case RemoteKind::File: return "a regular file";
    case RemoteKind::Folder: return "a folder";
    case RemoteKind::Link: return "a symbolic link";
    case RemoteKind::LinkAbove: return "a folder on the way is a symbolic link or not a folder";
    case RemoteKind::Other: return "not a regular file";
  }
  return "unknown";
}

std::unexpected<OffloadRsyncError> not_a_file(const std::string& full, RemoteKind kind) {
  return fail(K::RemoteNotFile, fmt::format("{} ({})", full, kind_text(kind)));
}

// "/data/a/f.bin" gives "/data/a". The remote root stands in when the full path has no parent to
// offer.
std::string remote_folder(const OffloadRsyncSpec& spec, const std::string& full) {
  auto parent = kit::path_parent(full);
  if (!parent || parent->empty()) return spec.remote_root;
  return *parent;
}

// Fills what the phases share. The caller adds the time and the outcome flags once its stage has
// succeeded, so a receipt does not claim a result ahead of time.
OffloadRsyncReceipt receipt_for(std::string phase, const OffloadRsyncSpec& spec, std::uint64_t local_bytes) {
  OffloadRsyncReceipt r;
  r.phase = std::move(phase);
  r.local_path = spec.local;
  r.remote_path = remote_full(spec);
  r.local_bytes = local_bytes;
  return r;
}

void write_receipt(kit::json::Writer& w, const OffloadRsyncReceipt& r) {
  w.begin_object();
  w.key("schema_version");
  w.string(r.schema_version);
  w.key("phase");
  w.string(r.phase);
  w.key("local_path");
  w.string(r.local_path);
  w.key("remote_path");
  w.string(r.remote_path);
  w.key("local_bytes");
  w.u64(r.local_bytes);
  w.key("remote_bytes");
  // A copy receipt carries no remote size and shows null here; verify and evict receipts carry the
  // size the probe read.
  if (r.remote_bytes) {
    w.u64(*r.remote_bytes);
  } else {
    w.null();
  }
  w.key("verified");
  w.boolean(r.verified);
  w.key("evicted");
  w.boolean(r.evicted);
  w.key("recorded_at");
  w.time(r.recorded_at);
  w.key("error");
  w.optional_string(r.error);
  w.end_object();
}

}  // namespace

// SizeMismatch alone is rendered from the two numbers; the other kinds put their details in text.
// The return after the switch covers a value outside the enumeration.
std::string OffloadRsyncError::display() const {
  switch (kind) {
    case K::SourceMissing: return fmt::format("source missing: {}", text);
    case K::SshFailed: return fmt::format("ssh failed: {}", text);
    case K::RsyncFailed: return fmt::format("rsync failed: {}", text);
    case K::SizeMismatch: return fmt::format("size mismatch: local={} remote={}", local, remote);
    case K::Io: return fmt::format("io: {}", text);
    case K::Config: return fmt::format("config: {}", text);
    case K::RemoteNotFile: return fmt::format("remote path is not a regular file: {}", text);
    case K::RemoteDiffers: return fmt::format("remote path holds a different file: {}", text);
    case K::NoDigest: return fmt::format("no content digest on the remote (neither b3sum nor sha256sum): {}", text);
    case K::DigestMismatch: return fmt::format("digest mismatch: {}", text);
    case K::NotShownApart:
      return fmt::format("the remote copy is not shown to be another file than the local one: {}", text);
    case K::SacredPath: return fmt::format("sacred path refused: {}", text);
  }
  return text;
}

// Joins with exactly one slash: "/data/" and "a/f.bin" give "/data/a/f.bin". A root of "/" is
// stripped to nothing and still gives "/a/f.bin".
std::string remote_full(const OffloadRsyncSpec& spec) {
  std::string_view root = spec.remote_root;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  std::string_view rel = spec.remote_rel;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return fmt::format("{}/{}", root, rel);
}

// rsync_two_gate runs this before it touches the disk or the network. The commands built further
// down rely on these rules, so a caller of a single stage needs a spec that meets them too.
RsyncResult<void> validate_spec(const OffloadRsyncSpec& spec) {
  if (spec.host.empty()) return fail(K::Config, "host is empty");
  // A leading '-' could be taken for an option by a program that is given the host as an argument.
  if (spec.host.front() == '-') return fail(K::Config, fmt::format("host may not begin with '-': {}", spec.host));
  for (unsigned char c : spec.host) {
    if (c <= 0x20 || c == 0x7f) return fail(K::Config, "host may not hold white space or control characters");
    // rsync splits its destination "host:path" at the colon, so a colon inside the host would move
    // the border between the two.
    if (c == ':' || c == '\'') return fail(K::Config, fmt::format("host may not hold '{}'", static_cast<char>(c)));
  }
  if (spec.remote_root.empty()) return fail(K::Config, "remote root is empty");
  if (spec.remote_root.front() != '/') {
    return fail(K::Config, fmt::format("remote root must be absolute: {}", spec.remote_root));
  }
  // A ".." in either part could lead the joined path out of the folder that the root names.
  if (kit::has_parent_component(spec.remote_root)) {
    return fail(K::Config, fmt::format("remote root must not hold '..': {}", spec.remote_root));
  }
  if (spec.remote_rel.empty()) return fail(K::Config, "remote relative path is empty");
  if (spec.remote_rel.front() == '/') {
    return fail(K::Config, fmt::format("remote relative path must not be absolute: {}", spec.remote_rel));
  }
  if (kit::has_parent_component(spec.remote_rel)) {
    return fail(K::Config, fmt::format("remote relative path must not hold '..': {}", spec.remote_rel));
  }
  // Refusing "." as well leaves one plain spelling for each folder that probe_command tests on the
  // way down.
  for (auto part : rel_components(spec.remote_rel)) {
    if (part == ".") return fail(K::Config, fmt::format("remote relative path must not hold '.': {}", spec.remote_rel));
  }
  if (spec.remote_rel.back() == '/') {
    return fail(K::Config, fmt::format("remote relative path must name a file, not end in '/': {}", spec.remote_rel));
  }
  // Unlike in the host, a space (0x20) is allowed here, because shell_quote keeps it inside one
  // word. Bytes from 0x80 up pass too, so UTF-8 names work.
  for (unsigned char c : spec.remote_rel + spec.remote_root) {
    if (c < 0x20 || c == 0x7f) return fail(K::Config, "remote path may not hold control characters");
  }
  if (spec.remote_rel.find('\'') != std::string::npos || spec.remote_root.find('\'') != std::string::npos) {
    return fail(K::Config, "paths must not contain single quotes");
  }
  return {};
}

// Resolves against the current directory without following links; on failure the path stays as
// given. An absolute path begins with '/', so rsync does not read a colon in the file name as the
// end of a host name.
OffloadRsyncSpec normalized(OffloadRsyncSpec spec) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(spec.local, ec);
  if (!ec) spec.local = abs.string();
  return spec;
}

// Inside single quotes the shell treats every character literally except the quote itself, so a
// quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// BatchMode makes ssh fail instead of waiting for a password nobody will type. With a limit of 30,
// connecting may take 30 s, and a connection gone silent is dropped after about three unanswered
// messages, some 90 s. Zero is raised to 1 because a ServerAliveInterval of 0 would switch those
// messages off.
std::vector<std::string> ssh_options(const OffloadRsyncSpec& spec) {
  const std::uint32_t limit = std::max<std::uint32_t>(1, spec.ssh_limit_seconds);
  return {"-o", "BatchMode=yes", "-o", fmt::format("ConnectTimeout={}", limit), "-o",
          fmt::format("ServerAliveInterval={}", limit), "-o", "ServerAliveCountMax=3"};
}

// Four times the ssh limit plus one second for each full 256 KiB. With a limit of 30 and a file of
// 1 GiB that is 120 + 4096 = 4216 s. The factor of four exceeds the three alive periods in
// ssh_options, which leaves ssh room to give up by itself and say why. The sum is done in 64 bits.
std::chrono::milliseconds child_limit(const OffloadRsyncSpec& spec, std::uint64_t bytes) {
  const std::uint64_t limit = std::max<std::uint32_t>(1, spec.ssh_limit_seconds);
  return std::chrono::milliseconds((4 * limit + bytes / (256u * 1024u)) * 1000u);
}

namespace {

// Runs one child with the run's overall limit; a child stopped at the limit
// or ended with a non-zero status is an error of `kind` naming the host.
RsyncResult<platform::ProcessOutput> run_limited(const OffloadRsyncSpec& spec, const std::vector<std::string>& argv,
                                                 std::uint64_t bytes, K kind) {
  // Three kinds of failure are told apart in order: the child could not be run, it ran out of
  // time, or it ended badly. On success the captured output goes to the caller.
  platform::RunOptions options;
  options.capture_stderr = true;
  const auto limit = child_limit(spec, bytes);
  options.time_limit = limit;
  auto run = platform::run_capture(argv, options);
  if (!run) return fail(kind, fmt::format("host {}: {}", spec.host, run.error().message));
  // Tested before the exit status, so that a child stopped at the limit is reported as a host that
  // did not answer and not as a bare exit code.
  if (run->timed_out) {
    return fail(kind, fmt::format("host {} did not answer: {} was stopped after {} s (ssh limit {} s, --ssh-limit)",
                                  spec.host, argv.front(), limit.count() / 1000,
                                  std::max<std::uint32_t>(1, spec.ssh_limit_seconds)));
  }
  if (run->exit_status != 0) {
    // The child's error text is cut to 500 characters for ssh and 800 for rsync, which keeps the
    // message bounded.
    return fail(kind, fmt::format("host {}: exit {} stderr={}", spec.host, exit_text(run->exit_status),
                                  first_chars(run->stderr_text, kind == K::SshFailed ? 500 : 800)));
  }
  return std::move(*run);
}

}  // namespace

RsyncResult<std::string> ssh_run(const OffloadRsyncSpec& spec, const std::string& remote_command,
                                 std::uint64_t bytes) {
  std::vector<std::string> argv = {"ssh"};
  for (auto& option : ssh_options(spec)) argv.push_back(std::move(option));
  // The "--" ends ssh's options. The command travels as one argument, but the remote shell parses
  // it again, so each path placed in it must have gone through shell_quote.
  argv.insert(argv.end(), {"--", spec.host, remote_command});
  auto run = run_limited(spec, argv, bytes, K::SshFailed);
  if (!run) return std::unexpected(run.error());
  // Trimming drops the final line break, which lets callers compare a one-word reply directly.
  return trim(kit::utf8_lossy(run->stdout_text));
}

// Asks for device and inode as decimal numbers, and about a link itself if one is there. A remote
// whose stat does not know -c fails the command, and check_remote_identity then refuses the
// removal.
std::string identity_command(const OffloadRsyncSpec& spec) {
  return "stat -c '%d %i' -- " + shell_quote(remote_full(spec));
}

// "2049 131073" becomes the pair 2049 and 131073. A sign, a third word or a number beyond 64 bits
// fails instead of giving a half-read identity.
RsyncResult<std::pair<std::uint64_t, std::uint64_t>> parse_identity(std::string_view output) {
  auto bad = [&] {
    return fail(K::SshFailed, fmt::format("unexpected reply to the device and inode question: {}",
                                          first_chars(std::string(output), 200)));
  };
  // The two views below point into this string, so it has to stay alive until both numbers are
  // read.
  const std::string text = trim(output);
  const auto space = text.find(' ');
  if (space == std::string::npos) return bad();
  std::pair<std::uint64_t, std::uint64_t> out{};
  const std::string_view dev(text.data(), space);
  const std::string_view ino(text.data() + space + 1, text.size() - space - 1);
  for (auto [part, value] : {std::pair{dev, &out.first}, std::pair{ino, &out.second}}) {
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return bad();
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *value);
    if (ec != std::errc() || end != part.data() + part.size()) return bad();
  }
  return out;
}

// Builds one shell line that answers with a single short reply, which parse_probe reads. It looks
// at the folders on the way first, then at the path itself, and digests a regular file in the same
// call, so one connection settles everything.
std::string probe_command(const OffloadRsyncSpec& spec) {
  std::string_view root = spec.remote_root;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  const auto parts = rel_components(spec.remote_rel);
  std::string folders;
  std::string at(root);
  // The last component is left out because it is the file. For root "/data" and "a/b/f.bin" the
  // tests cover "/data/a" and "/data/a/b"; the root itself is not tested, and a path of one
  // component has no folders to test.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    at += "/";
    at += parts[i];
    folders += " " + shell_quote(at);
  }
  std::string command;
  if (!folders.empty()) {
    // A folder that does not exist yet passes, since mkdir can still make it; the path below it
    // then reads as absent. A link or a non-folder ends the command at once.
    command = "for d in" + folders +
              "; do if [ -L \"$d\" ] || { [ -e \"$d\" ] && [ ! -d \"$d\" ]; }; then echo link-above; exit 0; fi; "
              "done; ";
  }
  // The link test comes first because -d, -e and -f follow links. Reading through "<" gives the
  // digest program no file name, so odd names cannot change its output. A failed read exits with
  // 3, which run_limited reports as an error and not as a reply. $s stands unquoted to lose the
  // padding some wc programs print.
  command += "p=" + shell_quote(remote_full(spec)) +
             "; if [ -L \"$p\" ]; then echo link; elif [ -d \"$p\" ]; then echo folder; "
             "elif [ ! -e \"$p\" ]; then echo absent; elif [ ! -f \"$p\" ]; then echo other; "
             "else s=$(wc -c < \"$p\") || exit 3; "
             "if command -v b3sum >/dev/null 2>&1; then a=b3sum; "
             "elif command -v sha256sum >/dev/null 2>&1; then a=sha256sum; "
             "else echo file $s; exit 0; fi; "
             "d=$(\"$a\" < \"$p\") || exit 3; echo file $s $a $d; fi";
  return command;
}

// Accepts three shapes: one word for anything but a file, "file 12" when the remote has no digest
// program, and "file 12 b3sum" followed by the digest and perhaps "-". Any other shape is an
// error, so a login banner mixed into the output is not taken for an answer.
RsyncResult<RemoteProbe> parse_probe(std::string_view output) {
  std::vector<std::string_view> words;
  std::string_view rest = output;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \t\r\n");
    words.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  auto bad = [&] {
    return fail(K::SshFailed, fmt::format("unexpected remote reply: {}", first_chars(std::string(output), 200)));
  };
  if (words.empty()) return bad();
  RemoteProbe probe;
  const std::string_view kind = words[0];
  if (words.size() == 1) {
    if (kind == "absent") probe.kind = RemoteKind::Absent;
    else if (kind == "folder") probe.kind = RemoteKind::Folder;
    else if (kind == "link") probe.kind = RemoteKind::Link;
    else if (kind == "link-above") probe.kind = RemoteKind::LinkAbove;
    else if (kind == "other") probe.kind = RemoteKind::Other;
    else return bad();
    return probe;
  }
  if (kind != "file") return bad();
  probe.kind = RemoteKind::File;
  const std::string_view digits = words[1];
  // The end pointer must reach the end of the word, so "12x" fails, and a size beyond 64 bits
  // fails through ec.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), probe.bytes);
  if (ec != std::errc() || end != digits.data() + digits.size()) return bad();
  // The algorithm stays empty here, which the callers take as "cannot be compared" and turn into
  // NoDigest.
  if (words.size() == 2) return probe;
  // "file SIZE ALGORITHM DIGEST -": the digest programs name their input "-".
  if (words.size() < 4 || words.size() > 5 || (words.size() == 5 && words[4] != "-")) return bad();
  if (words[2] != "b3sum" && words[2] != "sha256sum") return bad();
  if (!is_hex_digest(words[3])) return bad();
  probe.algorithm = std::string(words[2]);
  probe.digest = std::string(words[3]);
  return probe;
}

// The token is looked for in the folder that holds the remote copy. The -L test makes a link with
// no target count as seen, and because "unseen" is spelled out, an empty reply cannot pass for it.
std::string token_command(const OffloadRsyncSpec& spec, std::string_view name) {
  const std::string full = remote_full(spec);
  const std::string at = shell_quote(kit::path_join(remote_folder(spec, full), name));
  return "if [ -e " + at + " ] || [ -L " + at + " ]; then echo seen; else echo unseen; fi";
}

RsyncResult<RemoteProbe> probe_remote(const OffloadRsyncSpec& spec) {
  // The probe digests the remote file, of about the local file's size.
  struct stat st {};
  // The size serves only to lengthen the time limit. If the local file cannot be read as a regular
  // file, zero leaves the basic limit in force.
  const std::uint64_t bytes =
      ::stat(spec.local.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  auto out = ssh_run(spec, probe_command(spec), bytes);
  if (!out) return std::unexpected(out.error());
  return parse_probe(*out);
}

// Uses the algorithm the remote reported, as digests of two different algorithms could never
// match. This one opens the file by path, for the check before the copy; verify reads the open
// descriptor through open_file_digest.
RsyncResult<std::string> local_digest(const std::string& path, const std::string& algorithm) {
  if (algorithm == "b3sum") {
    auto digest = kit::blake3_file_hex(path);
    if (!digest) return fail(K::Io, digest.error().text());
    return *digest;
  }
  if (algorithm == "sha256sum") {
    auto digest = receipts::crypto::sha256_file(path);
    if (!digest) return fail(K::Io, digest.error().text());
    return kit::to_hex(*digest);
  }
  return fail(K::Config, fmt::format("unknown digest program: {}", algorithm));
}

// Sends the file only after a probe has shown that the remote path is free or already holds the
// same content, so a run repeated after an interruption can carry on.
RsyncResult<OffloadRsyncReceipt> rsync_copy(const OffloadRsyncSpec& spec) {
  auto size = local_size(spec.local);
  if (!size) return std::unexpected(size.error());
  const std::string full = remote_full(spec);
  const std::string folder = remote_folder(spec, full);
  // Also holds for a caller that comes here without validate_spec.
  if (folder.find('\'') != std::string::npos || full.find('\'') != std::string::npos ||
      spec.host.find('\'') != std::string::npos) {
    return fail(K::Config, "paths must not contain single quotes");
  }
  // Nothing on the remote is replaced or written into: only an absent path
  // or the same content already there goes on to the transfer.
  auto probe = probe_remote(spec);
  if (!probe) return std::unexpected(probe.error());
  if (probe->kind == RemoteKind::File) {
    // Without a digest program equal sizes would be the only evidence, and that does not show
    // equal content.
    if (probe->algorithm.empty()) return fail(K::NoDigest, fmt::format("{} exists and cannot be compared", full));
    auto mine = local_digest(spec.local, probe->algorithm);
    if (!mine) return std::unexpected(mine.error());
    // An equal file is no error: the transfer still runs, and --ignore-existing leaves the remote
    // file alone.
    if (probe->bytes != *size || *mine != probe->digest) return fail(K::RemoteDiffers, full);
  } else if (probe->kind != RemoteKind::Absent) {
    return not_a_file(full, probe->kind);
  }
  // The folders made on the remote are private: they hold a file taken from
  // a folder of any mode.
  if (auto made = ssh_run(spec, "umask 077 && mkdir -p -- " + shell_quote(folder)); !made) {
    return std::unexpected(made.error());
  }
  // --checksum: never trust size and time; --ignore-existing: never replace
  // a remote file; a partial folder: an interrupted transfer leaves no
  // partial file under the final name for the next run to take as done;
  // --protect-args: remote names reach the remote rsync unsplit; -X -A:
  // the copy keeps extended attributes and access lists. rsync
  // splits the -e text into words itself: the options hold no spaces.
  std::string shell = "ssh";
  for (const std::string& option : ssh_options(spec)) shell += " " + option;
  // A file that appears on the remote after the probe is skipped by --ignore-existing without an
  // error, so a successful exit does not show what the remote holds.
  auto run = run_limited(spec,
                         {"rsync", "-a", "-X", "-A", "--checksum", "--ignore-existing", "--partial-dir=.dorrik-partial",
                          "--protect-args", "-e", shell, "--", spec.local, fmt::format("{}:{}", spec.host, full)},
                         *size, K::RsyncFailed);
  if (!run) return std::unexpected(run.error());
  // For that reason neither remote_bytes nor verified is set here; verify_open sets them after
  // reading the copy back.
  auto r = receipt_for("copy", spec, *size);
  r.recorded_at = kit::now_utc();
  return r;
}

namespace {

// The local file's folder, opened once: verify and evict reach the file
// through it by its name, never by its path again, so a folder swapped for a
// link while the run goes on is never followed (the file read and removed
// is the one in the folder opened). Links in the path as the operator gave
// it are followed once, here.
struct LocalFolder {
  kit::Beneath folder;
  std::string name;
};

RsyncResult<LocalFolder> open_local_folder(const std::string& local) {
  auto name = kit::path_file_name(local);
  // A path without a last component, such as "/", names no file to reach.
  if (!name) return fail(K::SourceMissing, local);
  // The folder the operator named, its links followed once.
  kit::RootOpen how;
  how.links = kit::LinksAbove::kResolvedOnce;
  auto folder = kit::Beneath::open(fsops::parent_dir(local), how);
  if (!folder) {
    // Only a folder plainly not there counts as a missing source; any other failure to open it is
    // Io with the system's own text.
    if (folder.error().code == ENOENT && !folder.error().unresolved) return fail(K::SourceMissing, local);
    return fail(K::Io, folder.error().text);
  }
  return LocalFolder{std::move(*folder), std::string(*name)};
}

// The local file opened in its folder (a link in its place refused), with
// its status as it was opened.
struct LocalFile {
  // The slot is the place the file is removed from, and st is the state that
  // remove_if_unchanged_at compares with at eviction.
  kit::BeneathSlot slot;
  kit::UniqueFd fd;
  struct stat st {};
};

RsyncResult<LocalFile> open_local(LocalFolder& at, const std::string& local) {
  auto slot = at.folder.slot(at.name);
  if (!slot) return fail(K::SourceMissing, local);
  auto fd = fsops::open_regular_at(*slot, local);
  if (!fd) {
    // ELOOP is how an open that refuses links reports one, so it gets the same message as in
    // local_size.
    if (fd.error().code == ELOOP) return fail(K::Config, fmt::format("local path is a symbolic link: {}", local));
    return fail(K::SourceMissing, local);
  }
  LocalFile out{std::move(*slot), std::move(*fd), {}};
  // Taken from the descriptor, so it describes the file that was opened even if the name has been
  // given to another one since.
  if (::fstat(out.fd.get(), &out.st) != 0) return fail(K::Io, fmt::format("{}: {}", local, std::strerror(errno)));
  return out;
}

// The open file's digest by the remote's algorithm, from its start.
RsyncResult<std::string> open_file_digest(const LocalFile& file, const std::string& local, const std::string& algorithm) {
  // Reading moves the descriptor's offset; without the rewind, a digest after an earlier read
  // would miss the start of the file.
  if (::lseek(file.fd.get(), 0, SEEK_SET) != 0) return fail(K::Io, fmt::format("{}: {}", local, std::strerror(errno)));
  if (algorithm == "b3sum") {
    auto digest = kit::blake3_fd(file.fd.get(), local, file.st);
    if (!digest) return fail(K::Io, fsops::DigestError{std::move(digest.error())}.text());
    return kit::to_hex(*digest);
  }
  if (algorithm == "sha256sum") {
    auto digest = receipts::crypto::sha256_fd(file.fd.get(), local);
    if (!digest) return fail(K::Io, fsops::DigestError{std::move(digest.error())}.text());
    return kit::to_hex(*digest);
  }
  return fail(K::Config, fmt::format("unknown digest program: {}", algorithm));
}

// The remote copy read back and compared with the open local file: a regular
// file of its size and content digest.
RsyncResult<OffloadRsyncReceipt> verify_open(const OffloadRsyncSpec& spec, const LocalFile& file) {
  // The size comes from the open file, so size and digest both speak of the same file, whatever
  // its name points to by now.
  const auto size = static_cast<std::uint64_t>(file.st.st_size);
  const std::string full = remote_full(spec);
  if (full.find('\'') != std::string::npos) return fail(K::Config, "remote path quote");
  auto probe = probe_remote(spec);
  if (!probe) return std::unexpected(probe.error());
  if (probe->kind != RemoteKind::File) return not_a_file(full, probe->kind);
  // Settled before the digest: a differing size already decides, and the local file need not be
  // read.
  if (probe->bytes != size) return std::unexpected(OffloadRsyncError{K::SizeMismatch, "", size, probe->bytes});
  // Matching sizes alone do not verify, so a remote without b3sum and sha256sum cannot get as far
  // as an eviction.
  if (probe->algorithm.empty()) return fail(K::NoDigest, fmt::format("{} cannot be verified", full));
  auto mine = open_file_digest(file, spec.local, probe->algorithm);
  if (!mine) return std::unexpected(mine.error());
  if (*mine != probe->digest) {
    return fail(K::DigestMismatch,
                fmt::format("{} {} local={} remote={}", full, probe->algorithm, *mine, probe->digest));
  }
  auto r = receipt_for("verify", spec, size);
  r.remote_bytes = probe->bytes;
  r.verified = true;
  r.recorded_at = kit::now_utc();
  return r;
}

// Opens the file anew in the folder held open and closes it on return. evict_in therefore opens it
// once more and keeps it open up to the removal.
RsyncResult<OffloadRsyncReceipt> verify_in(const OffloadRsyncSpec& spec, LocalFolder& at) {
  auto file = open_local(at, spec.local);
  if (!file) return std::unexpected(file.error());
  return verify_open(spec, *file);
}

// A token file beside the local file, removed when the hold ends.
class Token {
 public:
  // Borrows the folder's descriptor without owning it, so the LocalFolder must outlive the token.
  Token(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  // A copy would unlink the name a second time, when somebody else might already be using it.
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  // Runs on every way out of the check, refusals included. If the process is killed first, the
  // token stays behind and remove_leftover_tokens clears it in a later run.
  ~Token() {
    if (::unlinkat(dir_fd_, name_.c_str(), 0) == 0) fsops::sync_dir_at(dir_fd_);
  }

 private:
  int dir_fd_;
  std::string name_;
};

constexpr std::string_view kTokenPrefix = ".vdo-apart-";
constexpr std::string_view kTokenSuffix = ".tmp";
// check_remote_is_apart cuts its id to the same 16 characters. If the two numbers part, leftover
// tokens are no longer recognised.
constexpr std::size_t kTokenIdLength = 16;

bool is_lower_hex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The id of a token name of this program's own (".vdo-apart-{pid}-{id}.tmp"
// or the older ".vdo-apart-{id}.tmp") and its pid (0 for the older form);
// none for any other name.
std::optional<std::pair<std::string, long>> token_name_parts(std::string_view name) {
  // ".vdo-apart-4711-0123456789abcdef.tmp" gives "0123456789abcdef" and 4711. The prefix ends in
  // '-', which the suffix does not contain, so the two cannot overlap and both cuts stay in range.
  if (!name.starts_with(kTokenPrefix) || !name.ends_with(kTokenSuffix)) return std::nullopt;
  std::string_view middle = name.substr(kTokenPrefix.size());
  middle.remove_suffix(kTokenSuffix.size());
  long pid = 0;
  if (const auto dash = middle.find('-'); dash != std::string_view::npos) {
    const std::string_view digits = middle.substr(0, dash);
    // Nine digits fit a 32-bit number, so the conversion cannot overflow. Refusing a leading zero
    // keeps pid 0 free to mark the older form.
    if (digits.empty() || digits.front() == '0' || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    middle.remove_prefix(dash + 1);
  }
  if (middle.size() != kTokenIdLength || !is_lower_hex(middle)) return std::nullopt;
  return std::pair{std::string(middle), pid};
}

// Removes from the open folder the tokens earlier runs left behind when they
// were killed: only names of exactly this program's form, regular files
// whose whole content is the id their name carries, of a process that is
// gone. Whatever cannot be read or judged is left where it is.
void remove_leftover_tokens(int dir_fd) {
  // Opening "." gives the listing a descriptor and read position of its own. fdopendir takes it
  // over and closedir closes it, while the caller's dir_fd stays open.
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return;
  }
  // Names are collected first and removed after the listing is closed, so the folder does not
  // change while it is being read. The strings are copies, because a dirent may be overwritten by
  // the next readdir.
  std::vector<std::pair<std::string, std::string>> found;  // name, id
  while (const dirent* entry = ::readdir(dir)) {
    auto parts = token_name_parts(entry->d_name);
    if (!parts) continue;
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH alone means it is
    // gone; EPERM means it runs under another user, so its token stays. The older form has no pid
    // and is judged by its content alone.
    if (parts->second != 0 && (::kill(static_cast<pid_t>(parts->second), 0) == 0 || errno != ESRCH)) continue;
    found.emplace_back(entry->d_name, std::move(parts->first));
  }
  ::closedir(dir);
  bool removed = false;
  for (const auto& [name, id] : found) {
    // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a named pipe with no writer from blocking
    // the open before fstat can rule it out.
    kit::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(id.size())) {
      continue;
    }
    // One byte more than the id, so a file that has grown since fstat reads as 17 bytes and is
    // left alone.
    char content[kTokenIdLength + 1] = {};
    if (::read(fd.get(), content, sizeof content) != static_cast<ssize_t>(id.size()) ||
        std::string_view(content, id.size()) != id) {
      continue;
    }
    // The name must still name the file read.
    struct stat now {};
    if (::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino) {
      continue;
    }
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) removed = true;
  }
  if (removed) fsops::sync_dir_at(dir_fd);
}

// Shows that the remote copy is not the open local file by device and inode
// (see the header): equal numbers, or no answer, refuse.
RsyncResult<void> check_remote_identity(const OffloadRsyncSpec& spec, const struct stat& local) {
  const std::string full = remote_full(spec);
  auto refuse = [&](const std::string& why) {
    return fail(K::NotShownApart, fmt::format("{}; {} was not removed", why, spec.local));
  };
  // No answer is treated like a bad one: the file stays unless the remote has positively shown
  // another identity.
  auto answer = ssh_run(spec, identity_command(spec));
  if (!answer) {
    return refuse(fmt::format("the remote did not answer the device and inode of {} ({})", full,
                              answer.error().display()));
  }
  auto identity = parse_identity(*answer);
  if (!identity) return refuse(identity.error().display());
  // Both numbers have to match, since inode numbers repeat from one file system to the next. Two
  // unrelated machines may share a pair by chance; that refuses too, at the cost of a local file
  // kept.
  if (identity->first == static_cast<std::uint64_t>(local.st_dev) &&
      identity->second == static_cast<std::uint64_t>(local.st_ino)) {
    return refuse(fmt::format("{} on {} has the local file's device and inode ({} {}): it is the local file itself "
                              "(a hard link of it or a mount of it)",
                              full, spec.host, identity->first, identity->second));
  }
  return {};
}

// Shows that the remote copy's folder is not the local file's folder (see
// the header): a token written beside the local file must not be seen there.
RsyncResult<void> check_remote_is_apart(const OffloadRsyncSpec& spec, LocalFolder& at) {
  const std::string full = remote_full(spec);
  auto refuse = [&](const std::string& why) {
    return fail(K::NotShownApart, fmt::format("{}; {} was not removed", why, spec.local));
  };
  // A UUID without its dashes has 32 hex digits, of which the first 16 are kept. The id is both
  // part of the name and the whole content, which is what remove_leftover_tokens compares.
  std::string id;
  for (char c : kit::new_uuid_v4()) {
    if (c != '-' && id.size() < 16) id.push_back(c);
  }
  const std::string name = fmt::format("{}{}-{}{}", kTokenPrefix, ::getpid(), id, kTokenSuffix);
  // The name is relative to dir_fd, so the token lands in the very folder the file was opened in.
  // An existing file is not replaced, and the content is not synced, because the token matters
  // only while one question is asked.
  kit::AtomicWriteOptions options;
  options.create_parent = false;
  options.dir_fd = at.folder.fd();
  options.refuse_existing = true;
  options.sync_file = false;
  if (auto written = kit::atomic_write(name, id, options); !written) {
    return refuse(fmt::format("no token could be written beside it to compare the two folders: {}",
                              written.error().system_message));
  }
  // Created only once the write has succeeded, so its destructor cannot remove a file that was
  // there before. It must live past the ssh call, or the remote would look for a token already
  // gone.
  Token token(at.folder.fd(), name);
  auto answer = ssh_run(spec, token_command(spec, name));
  if (!answer) return refuse(fmt::format("the remote was not asked whether it sees a token written beside it ({})",
                                         answer.error().display()));
  // This exact word is the one reply that lets the eviction go on.
  if (*answer == "unseen") return {};
  if (*answer == "seen") {
    return refuse(fmt::format("{} on {} is in the local file's own folder: a token {} written beside it is seen "
                              "there, so the remote copy may be the local file itself",
                              full, spec.host, name));
  }
  return refuse(fmt::format("unexpected remote reply to the token check: {}", first_chars(*answer, 200)));
}

RsyncResult<OffloadRsyncReceipt> evict_in(const OffloadRsyncSpec& spec, const OffloadRsyncReceipt& verify,
                                          LocalFolder& at) {
  // The caller's receipt only opens the gate. Its sizes and paths are not used; the checks below
  // are made afresh.
  if (!verify.verified) return fail(K::Config, "evict refused: verify not true");
  // The file removed must be the one just checked: the same file, not
  // written, renamed over or touched in between, removed from the folder
  // it was read in.
  auto file = open_local(at, spec.local);
  if (!file) return std::unexpected(file.error());
  // The same open file serves this check, the identity check and the removal, so all three concern
  // one file.
  auto again = verify_open(spec, *file);
  if (!again) return std::unexpected(again.error());
  // The two checks cover different cases. A mount of the local folder may show other device
  // numbers but does show the token; a hard link in another folder does not show the token but has
  // the same device and inode.
  if (auto apart = check_remote_is_apart(spec, at); !apart) return std::unexpected(apart.error());
  if (auto same = check_remote_identity(spec, file->st); !same) return std::unexpected(same.error());
  if (auto removed = fsops::remove_if_unchanged_at(file->slot, file->st, spec.local); !removed) {
    // Code 0 is no system error but the sign that the file no longer matches the state taken when
    // it was opened.
    if (removed.error().code == 0) {
      return fail(K::Config, fmt::format("evict refused: {} changed while it was being checked", spec.local));
    }
    if (removed.error().code == EBUSY) return fail(K::Config, fmt::format("evict refused: {}", removed.error().text));
    return fail(K::Io, std::strerror(removed.error().code));
  }
  fsops::sync_dir_at(file->slot.dir_fd);
  // Copies the second verification, so remote_bytes and verified reflect the check made just
  // before the removal.
  auto r = *again;
  r.phase = "evict";
  r.evicted = true;
  r.recorded_at = kit::now_utc();
  return r;
}

}  // namespace

// Opens the folder for this call alone; in a full run rsync_two_gate keeps one folder open across
// the stages.
RsyncResult<OffloadRsyncReceipt> rsync_verify(const OffloadRsyncSpec& spec) {
  auto at = open_local_folder(spec.local);
  if (!at) return std::unexpected(at.error());
  return verify_in(spec, *at);
}

// Works with a receipt from an earlier call, since evict_in repeats the verification itself. A
// receipt that is not verified is refused before the file is opened.
RsyncResult<OffloadRsyncReceipt> rsync_evict(const OffloadRsyncSpec& spec, const OffloadRsyncReceipt& verify) {
  auto at = open_local_folder(spec.local);
  if (!at) return std::unexpected(at.error());
  return evict_in(spec, verify, *at);
}

RsyncResult<std::vector<OffloadRsyncReceipt>> rsync_two_gate(const OffloadRsyncSpec& spec, bool evict,
                                                             const policy::SacredPathConfig& sacred) {
  if (auto ok = validate_spec(spec); !ok) return std::unexpected(ok.error());
  // The folder is opened before the copy, so the file verified and removed
  // is the one in the folder the operator named when the run began.
  auto at = open_local_folder(spec.local);
  if (!at) return std::unexpected(at.error());
  // A protected file is never sent away: judged as named and as found, its
  // folder resolved (a link on the way may lead into a Git working tree).
  policy::ProtectedPaths protection = policy::protected_paths(sacred);
  // Both spellings are tested: for "/work/link/f", with link leading to "/repo/x", the second is
  // "/repo/x/f". Either one being protected stops the run before the copy.
  for (const std::string& path : {spec.local, kit::path_join(at->folder.resolved(), at->name)}) {
    if (auto by = policy::protecting_path(protection, path, policy::PathKind::File)) {
      const std::string shown = kit::utf8_lossy(path);
      return fail(K::SacredPath,
                  *by == path ? fmt::format("{}; nothing was copied", shown)
                              : fmt::format("{} (it lies in {}, which is protected); nothing was copied", shown,
                                            kit::utf8_lossy(*by)));
    }
  }
  // Comes after the protection check, so nothing is removed from a folder whose file is refused.
  remove_leftover_tokens(at->folder.fd());
  std::vector<OffloadRsyncReceipt> receipts;
  auto copy = rsync_copy(spec);
  // A failure from here on returns the error alone, without the receipts of the stages already
  // finished. A remote copy already made stays, and a repeated run finds the same content there.
  if (!copy) return std::unexpected(copy.error());
  receipts.push_back(*copy);
  auto verify = verify_in(spec, *at);
  if (!verify) return std::unexpected(verify.error());
  receipts.push_back(*verify);
  // Without evict the local file stays and the result holds two receipts, copy and verify; with
  // it, a third.
  if (evict) {
    auto evicted = evict_in(spec, *verify, *at);
    if (!evicted) return std::unexpected(evicted.error());
    receipts.push_back(*evicted);
  }
  return receipts;
}

std::string receipt_to_json(const OffloadRsyncReceipt& receipt) {
  kit::json::Writer w(kit::json::Style::Pretty);
  write_receipt(w, receipt);
  return w.text();
}

// Writes an array even for a single receipt, and an empty one for none, while receipt_to_json
// writes the bare object.
std::string receipts_to_json(const std::vector<OffloadRsyncReceipt>& receipts) {
  kit::json::Writer w(kit::json::Style::Pretty);
  w.begin_array();
  for (const auto& r : receipts) write_receipt(w, r);
  w.end_array();
  return w.text();
}

}  // namespace exec::offload_rsync
