// SQLite behind the comparison's interface: WAL journal, one rowid table
// per name with a text primary key, the writer's synchronous level set per
// commit (NORMAL for barrier commits, FULL for full ones), default cache.
#include <sqlite3.h>

#include <map>

#include "engine.h"

namespace compare {
namespace {

// SQLITE_ROW and SQLITE_DONE are the normal answers of a step, so they pass as well as SQLITE_OK.
void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
    fail(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

void exec(sqlite3* db, const std::string& sql) {
  check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), sql.c_str());
}

// Used for the engine's connection and for each reader's. SQLITE_OPEN_NOMUTEX leaves out SQLite's
// own locking of the connection, so two threads must not use one at the same time.
sqlite3* open_connection(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  check(db, rc, "open");
  sqlite3_busy_timeout(db, 60000);
  exec(db, "PRAGMA journal_mode=WAL");
  return db;
}

// A prepared statement, reset after each use.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr), sql.c_str());
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  sqlite3_stmt* get() { return stmt_; }
  void bind_text(int at, std::string_view text) {
    // SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so the text must stay alive
    // until the statement has been stepped and reset. The callers do both before they return.
    sqlite3_bind_text(stmt_, at, text.data(), int(text.size()), SQLITE_STATIC);
  }
  // True when a row is ready, false when the statement has finished; an error ends the process.
  bool step() {
    int rc = sqlite3_step(stmt_);
    check(db_, rc, "step");
    return rc == SQLITE_ROW;
  }
  // The bindings survive a reset, but each use binds its parameters again before stepping. The
  // returned code only repeats an error of the last step, which step() has already checked.
  void reset() { sqlite3_reset(stmt_); }
  // The view is valid only until the next step or reset. SQLite gives a null pointer for an empty
  // blob, which becomes an empty view.
  std::string_view column(int at) {
    auto data = static_cast<const char*>(sqlite3_column_blob(stmt_, at));
    return std::string_view(data ? data : "", size_t(sqlite3_column_bytes(stmt_, at)));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The statements of one table on one connection.
struct TableStatements {
  // A table name can't be a bound parameter, so it is built into the text, in quotes. `first`
  // yields the rowid of the smallest key, which is what `remove` takes.
  TableStatements(sqlite3* db, std::string_view name)
      : put(db, "INSERT OR REPLACE INTO \"" + std::string(name) + "\"(k, v) VALUES(?1, ?2)"),
        get(db, "SELECT v FROM \"" + std::string(name) + "\" WHERE k = ?1"),
        first(db, "SELECT rowid FROM \"" + std::string(name) + "\" ORDER BY k LIMIT 1"),
        remove(db, "DELETE FROM \"" + std::string(name) + "\" WHERE rowid = ?1"),
        scan(db, "SELECT k, v FROM \"" + std::string(name) + "\" ORDER BY k") {}
  Statement put, get, first, remove, scan;
};

// Prepares a table's statements at its first use and keeps them, so later calls skip the SQL
// parsing. Map entries don't move, so a returned reference stays good while other tables are
// added.
class Statements {
 public:
  explicit Statements(sqlite3* db) : db_(db) {}
  TableStatements& of(std::string_view name) {
    auto found = tables_.find(name);
    if (found == tables_.end()) {
      // Built in place inside the map, because a Statement can't be copied.
      found = tables_.emplace(std::piecewise_construct, std::forward_as_tuple(name),
                              std::forward_as_tuple(db_, name)).first;
    }
    return found->second;
  }
  // Finalizes every statement (before the connection closes).
  void clear() { tables_.clear(); }

 private:
  sqlite3* db_;
  std::map<std::string, TableStatements, std::less<>> tables_;
};

bool get_value(TableStatements& t, std::string_view key, std::string& out) {
  t.get.bind_text(1, key);
  bool found = t.get.step();
  // The copy must come before the reset, which ends the life of the column's bytes.
  if (found) out.assign(t.get.column(0));
  t.get.reset();
  return found;
}

// Borrows the engine's connection and statements, so successive writers reuse the prepared ones.
// commit() has to end the transaction before the next writer begins, since SQLite doesn't nest
// BEGIN.
class SqliteWriter : public Writer {
 public:
  SqliteWriter(sqlite3* db, Statements& statements, Sync sync)
      : db_(db), statements_(statements) {
    // Set before BEGIN because SQLite refuses to change this level inside a transaction. It stays
    // with the connection, so each writer sets it anew, None included.
    exec(db_, sync == Sync::Full      ? "PRAGMA synchronous=FULL"
              : sync == Sync::Barrier ? "PRAGMA synchronous=NORMAL"
                                      : "PRAGMA synchronous=OFF");
    // IMMEDIATE takes the write lock here instead of at the first write.
    exec(db_, "BEGIN IMMEDIATE");
  }
  void put(std::string_view table, std::string_view key, std::string_view value) override {
    auto& t = statements_.of(table);
    t.put.bind_text(1, key);
    // Bound as a blob, so zero bytes and text that isn't UTF-8 are stored as they are.
    sqlite3_bind_blob(t.put.get(), 2, value.data(), int(value.size()), SQLITE_STATIC);
    t.put.step();
    t.put.reset();
  }
  bool get(std::string_view table, std::string_view key, std::string& out) override {
    return get_value(statements_.of(table), key, out);
  }
  // Finds the entry with the smallest key through `first`, then deletes it by rowid. On an empty
  // table the first step gives no row and nothing is deleted.
  bool pop_first(std::string_view table) override {
    auto& t = statements_.of(table);
    bool found = t.first.step();
    if (found) {
      sqlite3_bind_int64(t.remove.get(), 1, sqlite3_column_int64(t.first.get(), 0));
      // The rowid is already bound by value, so the query can be reset; doing so before the delete
      // means no open read stands on the table being changed.
      t.first.reset();
      t.remove.step();
      t.remove.reset();
    } else {
      t.first.reset();
    }
    return found;
  }
  void commit() override {
    exec(db_, "COMMIT");
  }

 private:
  sqlite3* db_;
  Statements& statements_;
};

// Opens a connection of its own, so its transaction is separate from the writer's and from other
// readers'. In WAL mode it doesn't block the writer.
class SqliteReader : public Reader {
 public:
  explicit SqliteReader(const std::filesystem::path& file)
      : db_(open_connection(file)), statements_(db_) {
    // A plain BEGIN is deferred: the first read fixes the snapshot, and later reads see that same
    // state.
    exec(db_, "BEGIN");
  }
  ~SqliteReader() override {
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    // Statements go before the connection, as sqlite3_close refuses to close while any are left.
    // The member's own destructor would run only after this body.
    statements_.clear();
    sqlite3_close(db_);
  }
  bool get(std::string_view table, std::string_view key, std::string& out) override {
    return get_value(statements_.of(table), key, out);
  }
  // Steps through the rows in key order and adds each value's size to value_bytes, which the
  // caller must have initialised. The final reset readies the statement for another scan.
  uint64_t scan(std::string_view table, uint64_t& value_bytes) override {
    auto& t = statements_.of(table);
    uint64_t count = 0;
    while (t.scan.step()) {
      value_bytes += t.scan.column(1).size();
      ++count;
    }
    t.scan.reset();
    return count;
  }

 private:
  sqlite3* db_;
  Statements statements_;
};

class SqliteEngine : public Engine {
 public:
  // The members are initialised in the order they are declared, and each needs the one before: the
  // path opens the connection, and the statements are prepared on it.
  explicit SqliteEngine(std::filesystem::path file)
      : file_(std::move(file)), db_(open_connection(file_)), statements_(db_) {
    for (std::string_view name : kTables) {
      exec(db_, "CREATE TABLE IF NOT EXISTS \"" + std::string(name) +
                    "\"(k TEXT PRIMARY KEY, v BLOB)");
    }
  }
  // Same order as in the reader: finalize first, then close.
  ~SqliteEngine() override {
    statements_.clear();
    sqlite3_close(db_);
  }
  std::unique_ptr<Writer> begin_write(Sync sync) override {
    return std::make_unique<SqliteWriter>(db_, statements_, sync);
  }
  std::unique_ptr<Reader> begin_read() override { return std::make_unique<SqliteReader>(file_); }

 private:
  std::filesystem::path file_;
  sqlite3* db_;
  Statements statements_;
};

std::filesystem::path file_of(const std::filesystem::path& base) { return base.string() + ".sqlite"; }

// Counted with the main file because committed pages can stay in the log until a checkpoint moves
// them over.
std::filesystem::path wal_of(const std::filesystem::path& base) {
  return base.string() + ".sqlite-wal";
}

}  // namespace

EngineKind sqlite_engine() {
  return EngineKind{
      "sqlite",
      [](const std::filesystem::path& base) -> std::unique_ptr<Engine> {
        return std::make_unique<SqliteEngine>(file_of(base));
      },
      [](const std::filesystem::path& base) { return size_of(file_of(base)) + size_of(wal_of(base)); },
      [](const std::filesystem::path& base) {
        // The log and its shared-memory index go with the database, or a new file of the same name
        // could meet a stale log. Missing ones are passed over without error.
        for (const char* suffix : {".sqlite", ".sqlite-wal", ".sqlite-shm"}) {
          std::filesystem::remove(base.string() + suffix);
        }
      },
  };
}

}  // namespace compare
