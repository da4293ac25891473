/*
 * Builds the engine's error values and words the texts a user sees. A factory sets the kind and
 * the fields that kind uses and leaves the rest at their defaults; text() later switches on the
 * kind, so a field has meaning only beside its kind. An I/O failure travels outward: an IoError
 * goes into a StorageError, which a database, table, transaction or commit error can wrap, and
 * text() unwraps it again. Broken invariants go through fail_invariant to panic instead and do not
 * return to the caller.
 */
#include "vorn/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vorn {

// The text is copied into a string at once, because a later strerror call may overwrite its
// buffer. On Linux, code 2 gives "No such file or directory (os error 2)".
IoError IoError::from_errno(int code) {
  return IoError{IoErrorKind::Os, code, std::string(std::strerror(code)) + " (os error " +
                                            std::to_string(code) + ")"};
}

IoError IoError::unexpected_eof() {
  return IoError{IoErrorKind::UnexpectedEof, 0, "failed to fill whole buffer"};
}

IoError IoError::write_zero() {
  return IoError{IoErrorKind::WriteZero, 0, "failed to write whole buffer"};
}

IoError IoError::invalid_data(std::string description) {
  return IoError{IoErrorKind::InvalidData, 0, std::move(description)};
}

IoError IoError::other(std::string description) {
  return IoError{IoErrorKind::Other, 0, std::move(description)};
}

// The message is stored bare; text() puts "DB corrupted: " in front, so a caller that adds the
// prefix itself would print it twice.
StorageError StorageError::corrupted(std::string message) {
  StorageError e;
  e.kind = Kind::Corrupted;
  e.message = std::move(message);
  return e;
}

// Records the length for the text; the limit itself is not tested here.
StorageError StorageError::value_too_large(uint64_t length) {
  StorageError e;
  e.kind = Kind::ValueTooLarge;
  e.length = length;
  return e;
}

StorageError StorageError::from_io(IoError error) {
  StorageError e;
  e.kind = Kind::Io;
  e.io = std::move(error);
  return e;
}

StorageError StorageError::previous_io() {
  StorageError e;
  e.kind = Kind::PreviousIo;
  return e;
}

// The default argument for `where` is evaluated at the call, so a caller that passes nothing
// records its own position, not this one.
StorageError StorageError::lock_poisoned(std::source_location where) {
  StorageError e;
  e.kind = Kind::LockPoisoned;
  e.message = location_text(where);
  return e;
}

std::string StorageError::text() const {
  switch (kind) {
    case Kind::Corrupted:
      return "DB corrupted: " + message;
    case Kind::ValueTooLarge:
      return "The value (length=" + std::to_string(length) +
             ") being inserted exceeds the maximum of 3GiB";
    case Kind::Io:
      // The numeric code is not added here: it shows up because from_errno already wrote it into
      // the description.
      return "I/O error: " + io.description;
    case Kind::PreviousIo:
      return "Previous I/O error occurred. Please close and re-open the database.";
    case Kind::LockPoisoned:
      return "Poisoned internal lock: " + message;
  }
  // Reached when kind matches no case above; a new kind without its own case would yield an empty
  // text.
  return {};
}

DatabaseError DatabaseError::already_open() {
  DatabaseError e;
  e.kind = Kind::AlreadyOpen;
  return e;
}

DatabaseError DatabaseError::repair_aborted() {
  DatabaseError e;
  e.kind = Kind::RepairAborted;
  return e;
}

DatabaseError DatabaseError::upgrade_required(uint8_t file_version) {
  DatabaseError e;
  e.kind = Kind::UpgradeRequired;
  e.file_version = file_version;
  return e;
}

DatabaseError DatabaseError::repair_needed_read_only() {
  DatabaseError e;
  e.kind = Kind::RepairNeededReadOnly;
  return e;
}

DatabaseError DatabaseError::from_storage(StorageError error) {
  DatabaseError e;
  e.kind = Kind::Storage;
  e.storage = std::move(error);
  return e;
}

std::string DatabaseError::text() const {
  switch (kind) {
    case Kind::AlreadyOpen:
      return "Database already open. Cannot acquire lock.";
    case Kind::RepairAborted:
      return "Database repair aborted.";
    case Kind::UpgradeRequired:
      // The version is a uint8_t, which to_string widens to an integer, so version 3 prints as the
      // digit 3 and not as a control character.
      return "Manual upgrade required. Expected file format version 2, but file is version " +
             std::to_string(file_version);
    case Kind::RepairNeededReadOnly:
      return "Database needs repair and cannot be opened read-only.";
    case Kind::Storage:
      return storage.text();
  }
  return {};
}

TableError TableError::type_mismatch(std::string table, std::string key_type,
                                     std::string value_type) {
  TableError e;
  e.kind = Kind::TypeMismatch;
  e.name = std::move(table);
  e.key_type = std::move(key_type);
  e.value_type = std::move(value_type);
  return e;
}

TableError TableError::is_multimap(std::string table) {
  TableError e;
  e.kind = Kind::IsMultimap;
  e.name = std::move(table);
  return e;
}

TableError TableError::not_multimap(std::string table) {
  TableError e;
  e.kind = Kind::NotMultimap;
  e.name = std::move(table);
  return e;
}

TableError TableError::definition_changed(std::string type_name, std::optional<uint64_t> width,
                                          uint64_t alignment) {
  TableError e;
  e.kind = Kind::DefinitionChanged;
  e.name = std::move(type_name);
  e.width = width;
  e.alignment = alignment;
  return e;
}

TableError TableError::does_not_exist(std::string table) {
  TableError e;
  e.kind = Kind::DoesNotExist;
  e.name = std::move(table);
  return e;
}

TableError TableError::already_exists(std::string table) {
  TableError e;
  e.kind = Kind::AlreadyExists;
  e.name = std::move(table);
  return e;
}

TableError TableError::already_open(std::string table, std::source_location where) {
  TableError e;
  e.kind = Kind::AlreadyOpen;
  e.name = std::move(table);
  e.location = location_text(where);
  return e;
}

TableError TableError::from_storage(StorageError error) {
  TableError e;
  e.kind = Kind::Storage;
  e.storage = std::move(error);
  return e;
}

std::string TableError::text() const {
  switch (kind) {
    case Kind::TypeMismatch:
      return name + " is of type Table<" + key_type + ", " + value_type + ">";
    case Kind::IsMultimap:
      return name + " is a multimap table";
    case Kind::NotMultimap:
      return name + " is not a multimap table";
    // The braces confine width_text to this case; without them the later case labels would jump
    // past its initialisation, which does not compile.
    case Kind::DefinitionChanged: {
      // An absent width means the type has no fixed size and prints as "None"; a width of 8 prints
      // as "Some(8)".
      std::string width_text = width ? "Some(" + std::to_string(*width) + ")" : "None";
      return "Current definition of " + name + " does not match stored definition (width=" +
             width_text + ", alignment=" + std::to_string(alignment) + ")";
    }
    case Kind::DoesNotExist:
      return "Table '" + name + "' does not exist";
    case Kind::AlreadyExists:
      return "Table '" + name + "' already exists";
    case Kind::AlreadyOpen:
      return "Table '" + name + "' already opened at: " + location;
    case Kind::Storage:
      return storage.text();
  }
  return {};
}

TransactionError TransactionError::from_storage(StorageError error) {
  TransactionError e;
  e.kind = Kind::Storage;
  e.storage = std::move(error);
  return e;
}

TransactionError TransactionError::still_in_use() {
  TransactionError e;
  e.kind = Kind::StillInUse;
  return e;
}

// StillInUse carries no storage error to hand over, so callers must test the kind first; calling
// this on it stops the process.
StorageError TransactionError::into_storage_error() const {
  check_invariant(kind == Kind::Storage, "transaction error is a storage error");
  return storage;
}

std::string TransactionError::text() const {
  if (kind == Kind::StillInUse) return "Transaction still in use";
  return storage.text();
}

CommitError CommitError::from_storage(StorageError error) { return CommitError{std::move(error)}; }

std::string CommitError::text() const { return storage.text(); }

std::string location_text(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
         std::to_string(where.column());
}

void fail_invariant(std::string_view what) {
  std::string text = "assertion failed: ";
  text += what;
  panic(text);
}

// A string_view need not end in a null byte, so its length is passed as the precision, which
// printf takes as an int. abort runs no destructors: a live Database does not save its allocator
// state on this path.
void panic(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace vorn
