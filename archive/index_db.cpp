// The index in SQLite: one table of files, updated in one transaction per run.
// Paths come from the file system (outside input), so every statement binds its
// values; no SQL text is ever built from them.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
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
    "CREATE INDEX IF NOT EXISTS files_by_start ON files(kind, start_jd);";

const char *const kKindNames[4] = {"unreadable", "climatology", "nrt_grid", "daily_ozone"};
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
            const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            db_ = nullptr;
            throw std::runtime_error("cannot open index " + path + ": " + why);
        }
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
    void run() {
        step();
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    std::string col_text(int k) {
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

std::string parm_names(uint32_t mask) {
    std::string s;
    for (int p = 0; p < 6; ++p)
        if (mask & (1u << p)) {
            if (!s.empty()) s += ',';
            s += kParmNames[p];
        }
    return s;
}

bool under(const std::string &path, const std::string &dir) {
    if (dir == "/") return true;
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

void update_index(const std::string &db_path, const std::vector<std::string> &dirs, getanc_index_stats &stats,
                  const std::function<void(FileRecord &)> &scan) {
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
    db.exec(kSchema);
    db.exec("BEGIN IMMEDIATE");
    try {
        // Ozone snapshots that an earlier version indexed as daily ozone are
        // near-real-time grids (see nrt_kind), whether or not they are read again.
        db.exec("UPDATE files SET kind = 'nrt_grid' WHERE kind = 'daily_ozone' AND end_jd - start_jd < 0.5");
        std::map<std::string, std::pair<int64_t, int64_t>> known;
        {
            Stmt q(db, "SELECT path, size, mtime_ns FROM files");
            while (q.step()) known[q.col_text(0)] = {q.col_i64(1), q.col_i64(2)};
        }
        Stmt forget(db, "DELETE FROM files WHERE path = ?1");
        Stmt put(db,
                 "INSERT OR REPLACE INTO files (path, size, mtime_ns, kind, parms, parm_names, start_year,"
                 " start_day, start_msec, end_year, end_day, end_msec, start_jd, end_jd, rows, cols,"
                 " lat_step, lon_step, sw_lat, sw_lon, data_source, error)"
                 " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18,"
                 " ?19, ?20, ?21, ?22)");
        std::set<std::string> seen;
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
                if (k != known.end() && k->second.first == size && k->second.second == mtime) {
                    ++stats.unchanged;
                    continue;
                }
                FileRecord rec;
                rec.path = path;
                rec.size = size;
                rec.mtime_ns = mtime;
                scan(rec);
                if (rec.read_later) {
                    // An entry of an earlier version of the file would describe
                    // other bytes: the file is known only once it has been read.
                    if (k != known.end()) {
                        forget.text(1, path);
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
                put.run();
            }
        }
        Stmt drop(db, "DELETE FROM files WHERE path = ?1");
        for (const auto &[path, info] : known) {
            if (seen.count(path)) continue;
            bool in_walk = false;
            for (const auto &root : roots) in_walk = in_walk || under(path, root);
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
    Stmt q(db,
           "SELECT path, size, mtime_ns, kind, parms, start_year, start_day, start_msec, end_year, end_day,"
           " end_msec, start_jd, end_jd, rows, cols, lat_step, lon_step, sw_lat, sw_lon, data_source, error"
           " FROM files ORDER BY path");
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
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace archive
