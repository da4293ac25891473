// The engine's five error types and their fixed texts.
//
// StorageError is the common currency of every storage operation; the other
// four wrap it in a Storage variant whose text is the storage error's text,
// unchanged. Errors carry no references to engine state and may be moved
// between threads.
//
// Violations of the engine's own invariants are not errors: they stop the
// process through vorn::fail_invariant with a text that begins
// "assertion failed: ".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace vorn {

// Kind of an operating-system I/O error, for the few cases the engine makes
// itself instead of taking them from errno.
enum class IoErrorKind { Os, UnexpectedEof, WriteZero, InvalidData, Other };

// An operating-system I/O error: errno (0 when the engine made it) and the
// error's own description.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_code = 0;
  std::string description;

  static IoError from_errno(int code);
  static IoError unexpected_eof();  // "failed to fill whole buffer"
  static IoError write_zero();      // "failed to write whole buffer"
  static IoError invalid_data(std::string description);
  static IoError other(std::string description);
};

struct StorageError {
  enum class Kind { Corrupted, ValueTooLarge, Io, PreviousIo, LockPoisoned };

  Kind kind = Kind::Corrupted;
  std::string message;  // Corrupted: the message; LockPoisoned: file:line:column
  uint64_t length = 0;  // ValueTooLarge
  IoError io;           // Io

  static StorageError corrupted(std::string message);
  static StorageError value_too_large(uint64_t length);
  static StorageError from_io(IoError error);
  static StorageError previous_io();
  static StorageError lock_poisoned(std::source_location where = std::source_location::current());

  std::string text() const;
};

template <class T>
using Result = std::expected<T, StorageError>;

struct DatabaseError {
  enum class Kind { AlreadyOpen, RepairAborted, UpgradeRequired, RepairNeededReadOnly, Storage };

  Kind kind = Kind::Storage;
  uint8_t file_version = 0;  // UpgradeRequired
  StorageError storage;      // Storage

  static DatabaseError already_open();
  static DatabaseError repair_aborted();
  static DatabaseError upgrade_required(uint8_t file_version);
  // A read-only open of a file that must be repaired (or upgraded) first,
  // which only an open for writing does.
  static DatabaseError repair_needed_read_only();
  static DatabaseError from_storage(StorageError error);

  std::string text() const;
};

struct TableError {
  enum class Kind {
    TypeMismatch,
    IsMultimap,
    NotMultimap,
    DefinitionChanged,
    DoesNotExist,
    AlreadyExists,
    AlreadyOpen,
    Storage,
  };

  Kind kind = Kind::Storage;
  std::string name;        // table name (type name for DefinitionChanged)
  std::string key_type;    // TypeMismatch
  std::string value_type;  // TypeMismatch
  std::optional<uint64_t> width;  // DefinitionChanged
  uint64_t alignment = 0;         // DefinitionChanged
  std::string location;           // AlreadyOpen: file:line:column
  StorageError storage;           // Storage

  static TableError type_mismatch(std::string table, std::string key_type, std::string value_type);
  static TableError is_multimap(std::string table);
  static TableError not_multimap(std::string table);
  static TableError definition_changed(std::string type_name, std::optional<uint64_t> width,
                                       uint64_t alignment);
  static TableError does_not_exist(std::string table);
  static TableError already_exists(std::string table);
  static TableError already_open(std::string table, std::source_location where);
  static TableError from_storage(StorageError error);

  std::string text() const;
};

struct TransactionError {
  enum class Kind { Storage, StillInUse };

  Kind kind = Kind::Storage;
  StorageError storage;

  static TransactionError from_storage(StorageError error);
  static TransactionError still_in_use();

  // Only for Storage variants; any other is a programming error.
  StorageError into_storage_error() const;
  std::string text() const;
};

struct CommitError {
  StorageError storage;

  static CommitError from_storage(StorageError error);
  std::string text() const;
};

// "file:line:column" of a source location.
std::string location_text(const std::source_location& where);

// Stops the process: prints "assertion failed: " and the text, then aborts.
[[noreturn]] void fail_invariant(std::string_view what);

// Stops the process with the text as it is (for texts without the prefix).
[[noreturn]] void panic(std::string_view text);

// Checks an invariant of the engine; stops the process when it does not hold.
inline void check_invariant(bool holds, std::string_view what) {
  if (!holds) fail_invariant(what);
}

}  // namespace vorn
