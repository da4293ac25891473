/*
 * Pins the exact wording of the engine's error messages, so a change to any text listed here fails
 * a test. Errors are built through their factory functions and compared by what text() returns.
 * Storage errors wrapped in database, table, transaction or commit errors must read the same as
 * when unwrapped. Messages that depend on a source location or on the operating system have tests
 * of their own, as does the invariant check, which ends the process.
 */
#include "vorn/error.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(ErrorText, EveryVariantHasItsFixedText) {
  StorageError corrupted = StorageError::corrupted("bad page");
  struct Case {
    std::string got;
    std::string want;
  };
  // Optional widths print as Some(8) or None, so both forms are listed. The length 4000000000 is
  // above the signed 32-bit maximum of 2147483647, so narrowing it to int would change the text.
  Case cases[] = {
      {corrupted.text(), "DB corrupted: bad page"},
      {StorageError::value_too_large(4000000000).text(),
       "The value (length=4000000000) being inserted exceeds the maximum of 3GiB"},
      {StorageError::from_io(IoError::unexpected_eof()).text(), "I/O error: failed to fill whole buffer"},
      {StorageError::from_io(IoError::write_zero()).text(), "I/O error: failed to write whole buffer"},
      {StorageError::previous_io().text(),
       "Previous I/O error occurred. Please close and re-open the database."},
      {DatabaseError::already_open().text(), "Database already open. Cannot acquire lock."},
      {DatabaseError::repair_aborted().text(), "Database repair aborted."},
      {DatabaseError::upgrade_required(1).text(),
       "Manual upgrade required. Expected file format version 2, but file is version 1"},
      {DatabaseError::from_storage(corrupted).text(), "DB corrupted: bad page"},
      {TableError::type_mismatch("t", "&str", "&[u8]").text(), "t is of type Table<&str, &[u8]>"},
      {TableError::is_multimap("t").text(), "t is a multimap table"},
      {TableError::not_multimap("t").text(), "t is not a multimap table"},
      {TableError::definition_changed("u64", 8, 8).text(),
       "Current definition of u64 does not match stored definition (width=Some(8), alignment=8)"},
      {TableError::definition_changed("&str", std::nullopt, 1).text(),
       "Current definition of &str does not match stored definition (width=None, alignment=1)"},
      {TableError::does_not_exist("t").text(), "Table 't' does not exist"},
      {TableError::already_exists("t").text(), "Table 't' already exists"},
      {TableError::from_storage(corrupted).text(), "DB corrupted: bad page"},
      {TransactionError::still_in_use().text(), "Transaction still in use"},
      {TransactionError::from_storage(corrupted).into_storage_error().text(), "DB corrupted: bad page"},
      {CommitError::from_storage(StorageError::previous_io()).text(),
       "Previous I/O error occurred. Please close and re-open the database."},
  };
  // EXPECT rather than ASSERT, so one run reports all differing texts.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ErrorText, LocationsReadFileLineColumn) {
  // Captured once and passed in explicitly: a location taken at the later calls would have other
  // line numbers than the expected string.
  auto here = std::source_location::current();
  std::string expected = std::string(here.file_name()) + ":" + std::to_string(here.line()) + ":" +
                         std::to_string(here.column());
  EXPECT_EQ(StorageError::lock_poisoned(here).text(), "Poisoned internal lock: " + expected);
  EXPECT_EQ(TableError::already_open("t", here).text(), "Table 't' already opened at: " + expected);
}

TEST(ErrorText, OsErrorsShowTheSystemDescription) {
  EXPECT_EQ(StorageError::from_io(IoError::from_errno(ENOENT)).text(),
            "I/O error: No such file or directory (os error 2)");
}

TEST(ErrorDeath, InvariantViolationStopsWithItsText) {
  // The statement runs in a child process, and the text is matched as a pattern against what that
  // child writes to stderr.
  EXPECT_DEATH(check_invariant(false, "num_pages > 0"), "assertion failed: num_pages > 0");
}

}  // namespace
}  // namespace vorn
