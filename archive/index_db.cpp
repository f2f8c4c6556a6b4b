// The index in SQLite: one table of files, updated in one transaction per run.
// Paths come from the file system (outside input), so every statement binds its
// values; no SQL text is ever built from them.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "archive_internal.hpp"

namespace fs = std::filesystem;

namespace archive {

namespace {

const char *const kSchema =
    "CREATE TABLE IF NOT EXISTS files ("
    " path TEXT PRIMARY KEY NOT NULL,"
    " size INTEGER NOT NULL,"
    " mtime_ns INTEGER NOT NULL,"
    " kind TEXT NOT NULL,"            // unreadable, climatology, nrt_grid, daily_ozone
    " parms INTEGER NOT NULL,"        // bit mask of parameter codes
    " parm_names TEXT NOT NULL,"      // the same, for people reading the database
    " start_year INTEGER, start_day INTEGER, start_msec INTEGER,"
    " end_year INTEGER, end_day INTEGER, end_msec INTEGER,"
    " start_jd REAL, end_jd REAL,"
    " rows INTEGER, cols INTEGER,"
    " lat_step REAL, lon_step REAL, sw_lat REAL, sw_lon REAL,"
    " data_source TEXT NOT NULL,"
    " error TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS files_by_start ON files(kind, start_jd);"
    // The folders the index is made of: a folder of an earlier run that is no
    // longer one is forgotten with its files.
    "CREATE TABLE IF NOT EXISTS folders (path TEXT PRIMARY KEY NOT NULL);";

// Columns added since the first version of the index: the identity of the
// version read and the checksum of its bytes (0, 0 and "" in rows of an older
// index, which the next run of a changed file fills in).
const char *const kAddedColumns[3][2] = {{"device", "INTEGER NOT NULL DEFAULT 0"},
                                        {"inode", "INTEGER NOT NULL DEFAULT 0"},
                                        {"sha256", "TEXT NOT NULL DEFAULT ''"}};

// The position is the kind's number: update_index stores kKindNames[rec.kind] and kind_of turns
// the text back into the position, so rec.kind must lie in 0 to 3. Renaming an entry makes rows
// already stored load as unreadable, and unchanged files are not scanned again to repair them.
const char *const kKindNames[4] = {"unreadable", "climatology", "nrt_grid", "daily_ozone"};
// Entry p names bit p of the parms mask.
const char *const kParmNames[6] = {"z_wind", "m_wind", "press", "p_water", "ozone", "rel_hum"};

int32_t kind_of(const std::string &name) {
    for (int32_t k = 0; k < 4; ++k)
        if (name == kKindNames[k]) return k;
    return GETANC_KIND_UNREADABLE;
}

class Db {
public:
    Db(const std::string &path, bool write) {
        const int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            // SQLite usually hands out a handle even when opening fails. The message belongs to
            // that handle, so it is copied before the close, and the close is needed here because
            // the destructor does not run when a constructor throws.
            const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            db_ = nullptr;
            throw std::runtime_error("cannot open index " + path + ": " + why);
        }
        // A statement that meets another connection's lock retries for up to 10 seconds before it
        // fails.
        sqlite3_busy_timeout(db_, 10000);
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    void exec(const char *sql) {
        char *err = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            const std::string why = (err ? std::string(err) : std::string(sqlite3_errmsg(db_))) + system_error();
            sqlite3_free(err);
            throw std::runtime_error("index: " + why);
        }
    }
    sqlite3 *get() { return db_; }
    std::string error() { return sqlite3_errmsg(db_) + system_error(); }
    // The operating system's account of the last failed read or write (a full
    // disk), which SQLite's own text does not give.
    std::string system_error() {
        const int e = sqlite3_system_errno(db_);
        return e != 0 ? std::string(" (") + std::strerror(e) + ")" : std::string();
    }

private:
    sqlite3 *db_ = nullptr;
};

class Stmt {
public:
    Stmt(Db &db, const char *sql) : db_(db) {
        if (sqlite3_prepare_v2(db.get(), sql, -1, &st_, nullptr) != SQLITE_OK)
            throw std::runtime_error("index: " + db.error());
    }
    ~Stmt() { sqlite3_finalize(st_); }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;

    // Parameters count from 1, columns in the col_ methods from 0. SQLITE_TRANSIENT makes SQLite
    // take its own copy, which is needed for temporaries such as the result of parm_names: they
    // are gone before run() executes the statement.
    void text(int k, const std::string &s) { check(sqlite3_bind_text(st_, k, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT)); }
    void i64(int k, int64_t v) { check(sqlite3_bind_int64(st_, k, v)); }
    void real(int k, double v) { check(sqlite3_bind_double(st_, k, v)); }
    // True while rows come; throws on an error.
    bool step() {
        const int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error("index: " + db_.error());
    }
    // For statements that return no rows. The reset lets the same prepared statement be bound and
    // run again for the next file; clearing the bindings keeps a value of one file from slipping
    // into the row of the next.
    void run() {
        step();
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    std::string col_text(int k) {
        // The pointer is only good until the next step or conversion, so the text is copied at
        // once. An SQL NULL becomes an empty string.
        const unsigned char *t = sqlite3_column_text(st_, k);
        return t ? reinterpret_cast<const char *>(t) : "";
    }
    int64_t col_i64(int k) { return sqlite3_column_int64(st_, k); }
    double col_real(int k) { return sqlite3_column_double(st_, k); }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw std::runtime_error("index: " + db_.error());
    }
    Db &db_;
    sqlite3_stmt *st_ = nullptr;
};

// Joins the names of the set bits in bit order: mask 20 (bits 2 and 4) gives "press,ozone", mask 0
// an empty string. Bits above 5 are ignored.
std::string parm_names(uint32_t mask) {
    std::string s;
    for (int p = 0; p < 6; ++p)
        if (mask & (1u << p)) {
            if (!s.empty()) s += ',';
            s += kParmNames[p];
        }
    return s;
}

void add_columns(Db &db) {
    std::set<std::string> have;
    {
        Stmt q(db, "PRAGMA table_info(files)");
        while (q.step()) have.insert(q.col_text(1));
    }
    for (const auto &c : kAddedColumns)
        if (!have.count(c[0])) db.exec(("ALTER TABLE files ADD COLUMN " + std::string(c[0]) + " " + c[1]).c_str());
}

bool has_table(Db &db, const char *name) {
    Stmt q(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    q.text(1, name);
    return q.step();
}

// Compares whole path components: for dir "/data", "/data/x" is under it, but "/data2/x" is not,
// since the character after the prefix is '2'. The root "/" ends in the separator itself and so
// needs its own case. The folder itself does not count as under it.
bool under(const std::string &path, const std::string &dir) {
    if (dir == "/") return true;
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}


// Reads every record of todo with scan: on this thread when jobs is 1, else on
// up to `jobs` threads at once, each taking the next record not yet taken. The
// first failure stops the taking of records and is thrown here once every
// thread has ended. progress, on this thread, gets the records read so far.
void scan_all(std::vector<FileRecord> &todo, const std::function<void(FileRecord &)> &scan, int jobs,
              const Progress &progress) {
    const std::size_t total = todo.size();
    if (progress) progress(0, total);
    const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(std::max(jobs, 1)), total);
    if (threads <= 1) {
        for (std::size_t n = 0; n < total; ++n) {
            scan(todo[n]);
            if (progress) progress(n + 1, total);
        }
        return;
    }
    std::mutex m;
    std::condition_variable changed;
    std::size_t next = 0, done = 0, running = threads;
    std::exception_ptr failure;
    auto work = [&] {
        for (;;) {
            std::size_t n = 0;
            {
                std::lock_guard<std::mutex> lock(m);
                if (failure || next == total) break;
                n = next++;
            }
            std::exception_ptr e;
            try {
                scan(todo[n]);
            } catch (...) {
                e = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(m);
            if (e && !failure) failure = e;
            ++done;
            changed.notify_all();
        }
        std::lock_guard<std::mutex> lock(m);
        --running;
        changed.notify_all();
    };
    std::vector<std::thread> pool;
    try {
        for (std::size_t k = 0; k < threads; ++k) pool.emplace_back(work);
    } catch (...) {
        // No thread more could be started: the ones running finish the work.
        std::lock_guard<std::mutex> lock(m);
        running -= threads - pool.size();
        if (pool.empty()) failure = std::current_exception();
    }
    std::size_t shown = 0;
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
        changed.wait(lock, [&] { return running == 0 || done != shown; });
        if (done != shown) {
            shown = done;
            if (progress && !failure) {
                lock.unlock();
                progress(shown, total);
                lock.lock();
            }
            continue;
        }
        if (running == 0) break;
    }
    lock.unlock();
    for (auto &t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
}
}  // namespace

FileRecord unread_record(const std::string &path, const struct stat &st) {
    FileRecord rec;
    rec.path = path;
    rec.size = st.st_size;
    rec.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    rec.device = static_cast<int64_t>(st.st_dev);
    rec.inode = static_cast<int64_t>(st.st_ino);
    return rec;
}

void add_files(getanc_archive &a, const std::vector<std::string> &paths,
               const std::function<void(FileRecord &)> &scan) {
    if (!a.in_memory)
        throw std::runtime_error("files are added to an archive opened on " + std::string(GETANC_ARCHIVE_MEMORY) +
                                 " only; the index " + a.db + " is brought up to date by getanc index");
    // The archive's files and the ones of this call, by path and by identity:
    // the text a second one is refused with.
    std::map<std::string, std::string> by_path;
    std::map<std::pair<int64_t, int64_t>, std::string> by_id;
    for (const auto &f : a.files) {
        by_path[f.path] = "is already in the archive";
        by_id[{f.device, f.inode}] = "is the same file as " + f.path + ", already in the archive";
    }
    std::vector<FileRecord> todo;
    std::vector<std::string> given;  // each record's path as the caller wrote it, for the messages
    for (const auto &name : paths) {
        if (name.empty()) throw std::runtime_error("a file to add is named \"\"");
        // Named as the walk of an index names it: the folder's canonical path and
        // the file's own name (a link to a file keeps its name).
        std::error_code ec;
        const fs::path abs = fs::absolute(name, ec);
        const fs::path leaf = abs.filename();
        if (ec || leaf.empty() || leaf == "." || leaf == "..")
            throw std::runtime_error(name + ": not a regular file");
        const fs::path folder = fs::canonical(abs.parent_path(), ec);
        if (ec) throw std::runtime_error(name + ": cannot be added: " + ec.message());
        const std::string path = (folder / leaf).string();
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            throw std::runtime_error(name + ": cannot be added: " + std::strerror(errno));
        if (!S_ISREG(st.st_mode)) throw std::runtime_error(name + ": not a regular file");
        const std::pair<int64_t, int64_t> id{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino)};
        if (const auto p = by_path.find(path); p != by_path.end()) throw std::runtime_error(name + " " + p->second);
        if (const auto i = by_id.find(id); i != by_id.end()) throw std::runtime_error(name + " " + i->second);
        by_path[path] = "is given twice (as " + name + " before)";
        by_id[id] = "is the same file as " + name + ", given before";
        todo.push_back(unread_record(path, st));
        given.push_back(name);
    }
    scan_all(todo, scan, 1, {});
    for (std::size_t n = 0; n < todo.size(); ++n) {
        if (todo[n].read_later)
            throw std::runtime_error(given[n] + ": could not be read now (its reader was stopped from outside); add it again");
        if (todo[n].kind == GETANC_KIND_UNREADABLE) throw std::runtime_error(given[n] + ": " + todo[n].error);
    }
    // Kept in the order of paths, as an index on disk gives them.
    std::vector<FileRecord> files = a.files;
    for (auto &rec : todo) files.push_back(std::move(rec));
    std::sort(files.begin(), files.end(), [](const FileRecord &x, const FileRecord &y) { return x.path < y.path; });
    a.files = std::move(files);
    build_parm_files(a);
    // Every parameter's files are compared with the disk again before the next choice.
    a.checked = 0;
}

void update_index(const std::string &db_path, const std::vector<std::string> &dirs, getanc_index_stats &stats,
                  const std::function<void(FileRecord &)> &scan, int jobs, const Progress &progress) {
    stats = getanc_index_stats{};
    std::vector<std::string> roots;
    for (const auto &d : dirs) {
        std::error_code ec;
        const fs::path c = fs::canonical(d, ec);
        if (ec || !fs::is_directory(c, ec)) throw std::runtime_error("not a folder: " + d);
        roots.push_back(c.string());
    }
    Db db(db_path, true);
    // The database's own files are never indexed, even when it lies in a folder walked.
    std::set<std::string> own;
    {
        std::error_code ec;
        const fs::path c = fs::canonical(db_path, ec);
        if (!ec)
            for (const char *suffix : {"", "-journal", "-wal", "-shm"}) own.insert(c.string() + suffix);
    }
    db.exec("BEGIN IMMEDIATE");
    try {
        db.exec(kSchema);
        add_columns(db);
        // Ozone snapshots that an earlier version indexed as daily ozone are
        // near-real-time grids (see nrt_kind), whether or not they are read again.
        db.exec("UPDATE files SET kind = 'nrt_grid' WHERE kind = 'daily_ozone' AND end_jd - start_jd < 0.5");
        struct Known {
            int64_t size, mtime, device, inode;
        };
        std::map<std::string, Known> known;
        {
            Stmt q(db, "SELECT path, size, mtime_ns, device, inode, sha256 FROM files");
            while (q.step()) known[q.col_text(0)] = {q.col_i64(1), q.col_i64(2), q.col_i64(3), q.col_i64(4)};
        }
        // Folders of earlier runs that are no longer folders (moved away,
        // removed): their files are forgotten, so that no matchup chooses them.
        std::vector<std::string> gone_folders;
        {
            Stmt q(db, "SELECT path FROM folders");
            while (q.step()) {
                const std::string d = q.col_text(0);
                std::error_code ec;
                if (!fs::is_directory(d, ec) && std::find(roots.begin(), roots.end(), d) == roots.end())
                    gone_folders.push_back(d);
            }
        }
        {
            Stmt add(db, "INSERT OR IGNORE INTO folders (path) VALUES (?1)");
            for (const auto &r : roots) {
                add.text(1, r);
                add.run();
            }
            Stmt forget_folder(db, "DELETE FROM folders WHERE path = ?1");
            for (const auto &d : gone_folders) {
                forget_folder.text(1, d);
                forget_folder.run();
            }
        }
        Stmt forget(db, "DELETE FROM files WHERE path = ?1");
        Stmt put(db,
                 "INSERT OR REPLACE INTO files (path, size, mtime_ns, kind, parms, parm_names, start_year,"
                 " start_day, start_msec, end_year, end_day, end_msec, start_jd, end_jd, rows, cols,"
                 " lat_step, lon_step, sw_lat, sw_lon, data_source, error, device, inode, sha256)"
                 " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18,"
                 " ?19, ?20, ?21, ?22, ?23, ?24, ?25)");
        std::set<std::string> seen;
        // The new and changed files, in the order of the walk, and whether the index knew them.
        std::vector<FileRecord> todo;
        std::vector<bool> was_known;
        for (const auto &root : roots) {
            std::error_code ec;
            fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
            if (ec) throw std::runtime_error("cannot walk " + root + ": " + ec.message());
            for (; it != end; it.increment(ec)) {
                if (ec) throw std::runtime_error("cannot walk " + root + ": " + ec.message());
                std::error_code fec;
                if (!it->is_regular_file(fec)) continue;
                const std::string path = it->path().string();
                if (own.count(path) || !seen.insert(path).second) continue;
                struct stat st {};
                if (stat(path.c_str(), &st) != 0) continue;  // gone while walking
                ++stats.seen;
                const int64_t size = st.st_size;
                const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
                const auto k = known.find(path);
                // A row of an older index (no inode) is read again once, for its
                // identity and checksum.
                const bool same_file = k != known.end() && k->second.device == static_cast<int64_t>(st.st_dev) &&
                                       k->second.inode == static_cast<int64_t>(st.st_ino);
                if (same_file && k->second.size == size && k->second.mtime == mtime) {
                    ++stats.unchanged;
                    continue;
                }
                todo.push_back(unread_record(path, st));
                was_known.push_back(k != known.end());
            }
        }
        scan_all(todo, scan, jobs, progress);
        // Written in the order of the walk by this thread alone, whatever the jobs.
        for (std::size_t n = 0; n < todo.size(); ++n) {
            const FileRecord &rec = todo[n];
            if (rec.read_later) {
                // An entry of an earlier version of the file would describe
                // other bytes: the file is known only once it has been read.
                if (was_known[n]) {
                    forget.text(1, rec.path);
                    forget.run();
                }
                continue;
            }
            ++stats.read;
            if (rec.kind == GETANC_KIND_UNREADABLE) ++stats.unreadable;
            put.text(1, rec.path);
            put.i64(2, rec.size);
            put.i64(3, rec.mtime_ns);
            put.text(4, kKindNames[rec.kind]);
            put.i64(5, rec.parms);
            put.text(6, parm_names(rec.parms));
            put.i64(7, rec.start_year);
            put.i64(8, rec.start_day);
            put.i64(9, rec.start_msec);
            put.i64(10, rec.end_year);
            put.i64(11, rec.end_day);
            put.i64(12, rec.end_msec);
            put.real(13, rec.start_jd);
            put.real(14, rec.end_jd);
            put.i64(15, rec.rows);
            put.i64(16, rec.cols);
            put.real(17, rec.lat_step);
            put.real(18, rec.lon_step);
            put.real(19, rec.sw_lat);
            put.real(20, rec.sw_lon);
            put.text(21, rec.data_source);
            put.text(22, rec.error);
            put.i64(23, rec.device);
            put.i64(24, rec.inode);
            put.text(25, rec.sha256);
            put.run();
        }
        Stmt drop(db, "DELETE FROM files WHERE path = ?1");
        for (const auto &[path, info] : known) {
            if (seen.count(path)) continue;
            bool in_walk = false;
            for (const auto &root : roots) in_walk = in_walk || under(path, root);
            for (const auto &d : gone_folders) in_walk = in_walk || under(path, d);
            if (!in_walk) continue;
            drop.text(1, path);
            drop.run();
            ++stats.removed;
        }
        db.exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::vector<FileRecord> load_index(const std::string &db_path) {
    if (!fs::exists(db_path)) throw std::runtime_error("no index " + db_path);
    Db db(db_path, false);
    // An index of an older version, opened read-only, has no identity columns yet.
    bool added = false;
    {
        Stmt c(db, "PRAGMA table_info(files)");
        while (c.step()) added = added || c.col_text(1) == "sha256";
    }
    const std::string sql =
        std::string("SELECT path, size, mtime_ns, kind, parms, start_year, start_day, start_msec, end_year, end_day,"
                    " end_msec, start_jd, end_jd, rows, cols, lat_step, lon_step, sw_lat, sw_lon, data_source, error,") +
        (added ? " device, inode, sha256" : " 0, 0, ''") + " FROM files ORDER BY path";
    Stmt q(db, sql.c_str());
    std::vector<FileRecord> out;
    while (q.step()) {
        FileRecord r;
        r.path = q.col_text(0);
        r.size = q.col_i64(1);
        r.mtime_ns = q.col_i64(2);
        r.kind = kind_of(q.col_text(3));
        r.parms = static_cast<uint32_t>(q.col_i64(4));
        r.start_year = static_cast<int16_t>(q.col_i64(5));
        r.start_day = static_cast<int16_t>(q.col_i64(6));
        r.start_msec = static_cast<int32_t>(q.col_i64(7));
        r.end_year = static_cast<int16_t>(q.col_i64(8));
        r.end_day = static_cast<int16_t>(q.col_i64(9));
        r.end_msec = static_cast<int32_t>(q.col_i64(10));
        r.start_jd = q.col_real(11);
        r.end_jd = q.col_real(12);
        r.rows = static_cast<int32_t>(q.col_i64(13));
        r.cols = static_cast<int32_t>(q.col_i64(14));
        r.lat_step = static_cast<float>(q.col_real(15));
        r.lon_step = static_cast<float>(q.col_real(16));
        r.sw_lat = static_cast<float>(q.col_real(17));
        r.sw_lon = static_cast<float>(q.col_real(18));
        r.data_source = q.col_text(19);
        r.error = q.col_text(20);
        r.device = q.col_i64(21);
        r.inode = q.col_i64(22);
        r.sha256 = q.col_text(23);
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> load_folders(const std::string &db_path) {
    Db db(db_path, false);
    std::vector<std::string> out;
    if (!has_table(db, "folders")) return out;
    Stmt q(db, "SELECT path FROM folders ORDER BY path");
    while (q.step()) out.push_back(q.col_text(0));
    return out;
}

}  // namespace archive
