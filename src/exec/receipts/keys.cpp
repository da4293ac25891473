#include "exec/receipts/keys.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "exec/receipts/fs_util.h"
#include "exec/receipts/hex.h"
#include "kit/atomic_write.h"
#include "kit/beneath.h"
#include "kit/blake3.h"
#include "kit/json_fields.h"
#include "kit/json_read.h"
#include "kit/json_write.h"
#include "kit/path_text.h"
#include "policy/protected_paths.h"

namespace exec::receipts {
namespace {

ReceiptError malformed(std::string message) { return {ReceiptErrorKind::KeyMalformed, std::move(message)}; }
ReceiptError write_failed(std::string message) { return {ReceiptErrorKind::WriteFailed, std::move(message)}; }

// False only when nothing is there: a path that cannot be followed (a
// link that loops, a name below a file) is there to be refused by the read.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Reads the whole key file through an open descriptor, after checking that
// only its owner can access it.
std::expected<std::string, ReceiptError> read_private_file(const std::string& path) {
  auto unreadable = [&](int err) {
    return std::unexpected(ReceiptError{ReceiptErrorKind::KeyUnreadable,
                                        fmt::format("read key {}: {}", path, system_error_text(err))});
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable(errno);
  FdGuard guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unreadable(errno);
  if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    return std::unexpected(ReceiptError{
        ReceiptErrorKind::KeyUnreadable,
        fmt::format("key file {} has mode {:04o}, so group or others can access the private key; "
                    "restrict it with: chmod 600 {}",
                    path, st.st_mode & 07777, path)});
  }
  std::string bytes;
  // Room for the whole file up front: no reallocation leaves a copy behind.
  if (st.st_size > 0 && st.st_size < (1 << 20)) bytes.reserve(static_cast<size_t>(st.st_size) + 1);
  if (auto read = read_all_fd(fd, bytes); !read) {
    crypto::wipe(bytes);
    return unreadable(read.error());
  }
  return bytes;
}

// The members of the key file, in the order they are written. The file is
// an object (never the array form) of five texts.
struct KeyFileFields : kit::json::FieldCodec<KeyFileFields> {
  static constexpr std::string_view name(std::type_identity<KeyFile>) { return "KeyFile"; }
  template <typename F, kit::json::OneOf<KeyFile> R>
  static void fields(F& f, R& k) {
    f.required("private_key", k.private_key);
    f.required("public_key", k.public_key);
    f.required("key_id", k.key_id);
    f.required("created_at", k.created_at);
    f.required("algorithm", k.algorithm);
  }
  template <typename T>
  static constexpr bool objects_only = true;

  template <typename W, typename T>
  static void put(W& w, const T& value) {
    if constexpr (std::same_as<T, crypto::SecretText>) {
      w.string(value.value);
    } else {
      FieldCodec::put(w, value);
    }
  }
  template <typename T>
  static kit::json::Status take(const kit::json::Value& v, T& out) {
    if constexpr (std::same_as<T, crypto::SecretText>) {
      return kit::json::decode(v, out.value);
    } else {
      return FieldCodec::take(v, out);
    }
  }
};

// Counts the bytes of the pretty form at most: escaping grows a text at
// most sixfold.
struct PrettyRoom {
  std::size_t bytes = 16;
  void required(std::string_view key, const std::string& value) { bytes += 8 + key.size() + 6 * value.size() + 2; }
  void required(std::string_view key, const crypto::SecretText& value) { required(key, value.value); }
};

}  // namespace

std::expected<KeyConfig, ReceiptError> KeyConfig::resolve() {
  // A path the system cannot resolve (a link loop, ".." after a missing
  // name or a file) is refused as it is named: the key is never read from,
  // nor written to, a place its text alone would suggest.
  auto resolvable = [](std::string path, std::string_view named_by) -> std::expected<KeyConfig, ReceiptError> {
    if (auto place = kit::resolved_place(path, false); !place) {
      return std::unexpected(ReceiptError{ReceiptErrorKind::KeyPathUnresolved,
                                          fmt::format("{} (named by {})", place.error().text, named_by)});
    }
    return KeyConfig{std::move(path)};
  };
  if (const char* value = std::getenv(kSigningKeyEnv.data())) {
    if (*value == '\0') {
      return std::unexpected(
          ReceiptError{ReceiptErrorKind::KeyNotFound, fmt::format("{} is set but empty", kSigningKeyEnv)});
    }
    return resolvable(value, kSigningKeyEnv);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return std::unexpected(
        ReceiptError{ReceiptErrorKind::KeyNotFound, "cannot determine home directory for default key path"});
  }
  return resolvable(kit::path_join(home, kit::kDefaultSigningKeyPlace), "HOME");
}

KeyFile KeyFile::from_keypair(const crypto::SigningKey& key, std::string created_at) {
  crypto::PublicKey pk = key.public_key();
  return KeyFile{key.seed_hex(), kit::to_hex(pk), derive_key_id(pk), std::move(created_at),
                 std::string(kKeyAlgorithm)};
}

std::expected<KeyFile, ReceiptError> KeyFile::from_json_bytes(std::string_view bytes) {
  auto invalid = [](const kit::json::ReadError& e) {
    return std::unexpected(malformed(fmt::format("invalid key JSON: {}", e.to_string())));
  };
  auto tree = kit::json::parse(bytes);
  if (!tree) return invalid(tree.error());
  KeyFile file;
  auto read = kit::json::read_value<KeyFileFields>(*tree, file);
  for (auto& member : tree->members) crypto::wipe(member.value.text);  // the tree holds the secret too
  if (!read) return invalid(read.error());
  if (auto valid = file.validate(); !valid) return std::unexpected(valid.error());
  return file;
}

std::expected<void, ReceiptError> KeyFile::validate() const {
  if (algorithm != kKeyAlgorithm) {
    return std::unexpected(malformed(fmt::format("unsupported algorithm: expected {}", kKeyAlgorithm)));
  }
  auto key = signing_key();
  if (!key) return std::unexpected(key.error());
  auto stated = decode_hex_key(public_key, "public_key");
  if (!stated) return std::unexpected(stated.error());
  crypto::PublicKey derived = key->public_key();
  if (derived != *stated) return std::unexpected(malformed("public_key does not match private_key"));
  if (key_id != derive_key_id(derived)) return std::unexpected(malformed("key_id does not match public_key"));
  return {};
}

std::expected<crypto::SigningKey, ReceiptError> KeyFile::signing_key() const {
  auto seed = decode_hex_key(private_key.value, "private_key");
  if (!seed) return std::unexpected(seed.error());
  crypto::SigningKey key = crypto::SigningKey::from_seed(*seed);
  crypto::wipe(seed->data(), seed->size());
  return key;
}

std::string KeyFile::to_json() const {
  // Rendered into one buffer reserved up front, so no reallocation leaves a
  // copy of the secret behind.
  PrettyRoom room;
  KeyFileFields::fields(room, *this);
  std::string out;
  out.reserve(room.bytes);
  kit::json::Writer w(kit::json::Style::Pretty, std::move(out));
  kit::json::write_value<KeyFileFields>(w, *this);
  return *w.take();  // texts alone: nothing to refuse
}

std::expected<ReceiptSigner, ReceiptError> ReceiptSigner::load(const KeyConfig& config) {
  if (!path_exists(config.path)) return std::unexpected(ReceiptError{ReceiptErrorKind::KeyNotFound, config.path});
  auto bytes = read_private_file(config.path);
  if (!bytes) return std::unexpected(bytes.error());
  auto file = KeyFile::from_json_bytes(*bytes);
  crypto::wipe(*bytes);
  if (!file) return std::unexpected(file.error());
  auto key = file->signing_key();
  if (!key) return std::unexpected(key.error());
  return ReceiptSigner{file->key_id, std::move(*key)};
}

std::expected<ReceiptVerifier, ReceiptError> ReceiptVerifier::from_public_hex(std::string_view hex) {
  auto bytes = decode_hex_key(hex, "public_key");
  if (!bytes) return std::unexpected(bytes.error());
  if (!crypto::is_valid_public_key(*bytes)) {
    return std::unexpected(
        malformed("invalid public key: not a canonical Ed25519 point of prime order (off the curve, "
                  "non-canonical or small-order encoding)"));
  }
  return ReceiptVerifier{*bytes, derive_key_id(*bytes)};
}

std::expected<std::array<std::uint8_t, 32>, ReceiptError> decode_hex_key(std::string_view hex,
                                                                         std::string_view field) {
  auto bytes = decode_hex(hex);
  if (!bytes) return std::unexpected(malformed(fmt::format("{} is not valid hex: {}", field, bytes.error())));
  std::array<std::uint8_t, 32> out{};
  bool right_size = bytes->size() == out.size();
  if (right_size) std::copy(bytes->begin(), bytes->end(), out.begin());
  size_t got = bytes->size();
  crypto::wipe(bytes->data(), bytes->size());
  if (!right_size) return std::unexpected(malformed(fmt::format("{} must be {} bytes, got {}", field, 32, got)));
  return out;
}

std::string derive_key_id(std::span<const std::uint8_t> bytes) {
  return kit::to_hex(crypto::sha256(bytes)).substr(0, 16);
}

std::expected<KeyFile, ReceiptError> generate_key_file(const std::string& path, std::string created_at) {
  crypto::SigningKey key = crypto::SigningKey::generate();
  KeyFile file = KeyFile::from_keypair(key, std::move(created_at));
  if (auto written = write_key_file_0600(path, file); !written) return std::unexpected(written.error());
  return file;
}

std::expected<void, ReceiptError> write_key_file_0600(const std::string& path, const KeyFile& key_file) {
  const auto name = kit::path_file_name(path);
  if (!name || *name == "." || *name == "..") {
    return std::unexpected(write_failed(fmt::format("key file {} names no file", path)));
  }
  std::string folder = kit::path_parent(path).value_or("");
  if (folder.empty()) folder = ".";
  // The key's folder is opened as every folder the program writes into:
  // the links on its path followed once, the place they lead to judged as
  // opened (a protected folder, or a Git working tree, refuses it) and
  // made there when missing; the key is then written through that folder.
  policy::ProtectedPaths protection = policy::base_protected_paths();
  kit::RootOpen how;
  how.links = kit::LinksAbove::kResolvedOnce;
  how.create = true;
  how.check = policy::written_folder_check(protection, folder, policy::WrittenFolder::kDestination);
  auto opened = kit::Beneath::open(folder, how);
  if (!opened) {
    if (opened.error().refused) {
      return std::unexpected(write_failed(fmt::format("key folder {}: {}", folder, opened.error().text)));
    }
    return std::unexpected(write_failed(fmt::format("create key dir {}: {}", folder, opened.error().text)));
  }
  const std::string file_name(*name);
  struct stat st {};
  if (::fstatat(opened->fd(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::unexpected(write_failed(fmt::format("refusing to overwrite existing key file: {}", path)));
  }
  kit::AtomicWriteOptions options;
  options.default_name = "signing_key.json";
  options.mode = 0600;  // the temporary file never has looser rights
  options.refuse_existing = true;  // the final rename does not replace either
  options.sync_dir = false;
  options.create_parent = false;
  options.dir_fd = opened->fd();
  std::string content = key_file.to_json();
  auto written = kit::atomic_write(file_name, content, options);
  crypto::wipe(content);
  if (written) return {};

  const kit::AtomicWriteError& e = written.error();
  const std::string temp = e.temp_path.empty() ? std::string() : kit::path_join(folder, e.temp_path);
  switch (e.step) {
    case kit::AtomicStep::CreateDir:
      return std::unexpected(write_failed(fmt::format("create key dir {}: {}", folder, e.system_message)));
    case kit::AtomicStep::ExistingDestination:
      if (e.temp_path.empty()) {
        return std::unexpected(write_failed(fmt::format("refusing to overwrite existing key file: {}", path)));
      }
      return std::unexpected(write_failed(fmt::format("key file appeared during write: {}", path)));
    case kit::AtomicStep::CreateTemp:
      return std::unexpected(write_failed(fmt::format("create key temp {}: {}", temp, e.system_message)));
    case kit::AtomicStep::WriteTemp:
      return std::unexpected(write_failed(fmt::format("write key temp {}: {}", temp, e.system_message)));
    case kit::AtomicStep::SyncTemp:
      return std::unexpected(write_failed(fmt::format("sync key temp {}: {}", temp, e.system_message)));
    case kit::AtomicStep::Rename:
    case kit::AtomicStep::SyncDir:
      break;
  }
  return std::unexpected(write_failed(fmt::format("rename key temp {} -> {}: {}", temp, path, e.system_message)));
}

std::string other_key_remedy() {
  return fmt::format("use the key that signed it: set {} to that key's file, or run as the user it belongs to",
                     kSigningKeyEnv);
}

}  // namespace exec::receipts
