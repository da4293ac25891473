// LMDB behind the comparison's interface: one named database per table in
// one file (no sub-directory), a 64 GiB map, read transactions not tied to
// threads. Barrier commits skip the meta page's sync (the data pages are
// synchronised); full commits synchronise both.
#include <lmdb.h>

#include <map>
#include <mutex>

#include "engine.h"

namespace compare {
namespace {

// Any code but success ends the process, so callers carry on only after a call that worked.
// MDB_NOTFOUND, a normal answer, must be sorted out before coming here.
void check(int rc, const char* what) {
  if (rc != MDB_SUCCESS) fail(std::string(what) + ": " + mdb_strerror(rc));
}

// MDB_val has no const pointer, hence the cast. Nothing is copied, so the text must outlive the
// call that uses it.
MDB_val val_of(std::string_view text) {
  return MDB_val{text.size(), const_cast<char*>(text.data())};
}

// The view points into LMDB's map and holds only while the transaction lives and, in a writer,
// until its next update.
std::string_view text_of(const MDB_val& val) {
  return std::string_view(static_cast<const char*>(val.mv_data), val.mv_size);
}

using Tables = std::map<std::string, MDB_dbi, std::less<>>;

MDB_dbi dbi_of(const Tables& tables, std::string_view name) {
  auto found = tables.find(name);
  if (found == tables.end()) fail("unknown table " + std::string(name));
  return found->second;
}

// Serves writer and reader alike. The value is copied out because the mapped bytes don't outlast
// the transaction.
bool get_value(MDB_txn* txn, MDB_dbi dbi, std::string_view key, std::string& out) {
  MDB_val k = val_of(key), v;
  int rc = mdb_get(txn, dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return false;
  check(rc, "mdb_get");
  out.assign(text_of(v));
  return true;
}

// Holds a write transaction from construction to commit(); one destroyed without a commit is
// rolled back. LMDB allows one write transaction at a time, so a second begin waits for the first
// to end.
class LmdbWriter : public Writer {
 public:
  LmdbWriter(MDB_env* env, const Tables& tables, Sync sync)
      : env_(env), tables_(tables), sync_(sync) {
    check(mdb_txn_begin(env, nullptr, 0, &txn_), "mdb_txn_begin");
  }
  ~LmdbWriter() override {
    if (txn_) mdb_txn_abort(txn_);
  }
  void put(std::string_view table, std::string_view key, std::string_view value) override {
    MDB_val k = val_of(key), v = val_of(value);
    // With flags 0 an existing key gets the new value.
    check(mdb_put(txn_, dbi_of(tables_, table), &k, &v, 0), "mdb_put");
  }
  bool get(std::string_view table, std::string_view key, std::string& out) override {
    return get_value(txn_, dbi_of(tables_, table), key, out);
  }
  // Moves a cursor to the smallest key and deletes there, so no second search is needed. On an
  // empty table MDB_FIRST gives MDB_NOTFOUND: nothing is deleted and the answer is false, but the
  // cursor is still closed.
  bool pop_first(std::string_view table) override {
    MDB_cursor* cursor = nullptr;
    check(mdb_cursor_open(txn_, dbi_of(tables_, table), &cursor), "mdb_cursor_open");
    MDB_val k, v;
    int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
    if (rc != MDB_NOTFOUND) {
      check(rc, "mdb_cursor_get");
      check(mdb_cursor_del(cursor, 0), "mdb_cursor_del");
    }
    mdb_cursor_close(cursor);
    return rc != MDB_NOTFOUND;
  }
  void commit() override {
    // These flags belong to the environment, not the transaction, so both are cleared first.
    // Otherwise a None commit followed by a Full one would leave MDB_NOSYNC set and the Full
    // commit would not sync. Full needs no flag of its own.
    mdb_env_set_flags(env_, MDB_NOSYNC | MDB_NOMETASYNC, 0);
    if (sync_ == Sync::None) mdb_env_set_flags(env_, MDB_NOSYNC, 1);
    if (sync_ == Sync::Barrier) mdb_env_set_flags(env_, MDB_NOMETASYNC, 1);
    check(mdb_txn_commit(txn_), "mdb_txn_commit");
    // A commit frees the transaction handle; clearing the pointer keeps the destructor from
    // aborting it again.
    txn_ = nullptr;
  }

 private:
  MDB_env* env_;
  const Tables& tables_;
  MDB_txn* txn_ = nullptr;
  Sync sync_;
};

// The read transaction fixes its snapshot at construction: commits made later stay invisible to
// this reader.
class LmdbReader : public Reader {
 public:
  LmdbReader(MDB_env* env, const Tables& tables) : tables_(tables) {
    check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn_), "mdb_txn_begin");
  }
  // Aborting is the ordinary way to end a read transaction, as there is nothing to save; it
  // releases the snapshot, whose old pages LMDB can then reuse.
  ~LmdbReader() override { mdb_txn_abort(txn_); }
  bool get(std::string_view table, std::string_view key, std::string& out) override {
    return get_value(txn_, dbi_of(tables_, table), key, out);
  }
  // Adds to value_bytes without clearing it, so the caller sets the starting value. Only the sizes
  // are read, the value bytes are not copied, and an empty table gives 0.
  uint64_t scan(std::string_view table, uint64_t& value_bytes) override {
    MDB_cursor* cursor = nullptr;
    check(mdb_cursor_open(txn_, dbi_of(tables_, table), &cursor), "mdb_cursor_open");
    MDB_val k, v;
    uint64_t count = 0;
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      value_bytes += v.mv_size;
      ++count;
    }
    mdb_cursor_close(cursor);
    return count;
  }

 private:
  const Tables& tables_;
  MDB_txn* txn_ = nullptr;
};

// Owns the environment and the table handles. Writers and readers keep a reference to tables_ and
// use env_, so they must be gone before the engine is.
class LmdbEngine : public Engine {
 public:
  explicit LmdbEngine(const std::filesystem::path& file) {
    check(mdb_env_create(&env_), "mdb_env_create");
    // The limits on databases and readers have to be set before the environment is opened. Eight
    // leaves room beyond the four tables.
    check(mdb_env_set_maxdbs(env_, 8), "mdb_env_set_maxdbs");
    check(mdb_env_set_mapsize(env_, size_t(64) << 30), "mdb_env_set_mapsize");
    check(mdb_env_set_maxreaders(env_, 64), "mdb_env_set_maxreaders");
    check(mdb_env_open(env_, file.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0644), "mdb_env_open");
    MDB_txn* txn = nullptr;
    // Handles opened in a transaction become usable by later ones only once it commits, so the
    // tables are opened together here and the map is not changed afterwards.
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
    for (std::string_view name : kTables) {
      MDB_dbi dbi;
      check(mdb_dbi_open(txn, std::string(name).c_str(), MDB_CREATE, &dbi), "mdb_dbi_open");
      tables_.emplace(std::string(name), dbi);
    }
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  ~LmdbEngine() override { mdb_env_close(env_); }
  std::unique_ptr<Writer> begin_write(Sync sync) override {
    return std::make_unique<LmdbWriter>(env_, tables_, sync);
  }
  std::unique_ptr<Reader> begin_read() override {
    return std::make_unique<LmdbReader>(env_, tables_);
  }

 private:
  MDB_env* env_ = nullptr;
  Tables tables_;
};

std::filesystem::path file_of(const std::filesystem::path& base) { return base.string() + ".lmdb"; }

}  // namespace

// The lambdas capture nothing and so convert to the plain function pointers of EngineKind. The
// reported size leaves out the lock file.
EngineKind lmdb_engine() {
  return EngineKind{
      "lmdb",
      [](const std::filesystem::path& base) -> std::unique_ptr<Engine> {
        return std::make_unique<LmdbEngine>(file_of(base));
      },
      [](const std::filesystem::path& base) { return size_of(file_of(base)); },
      [](const std::filesystem::path& base) {
        std::filesystem::remove(file_of(base));
        // Without a sub-directory LMDB names the lock file after the data file: base x gives
        // x.lmdb and x.lmdb-lock. Removing an absent file is no error.
        std::filesystem::remove(base.string() + ".lmdb-lock");
      },
  };
}

}  // namespace compare
