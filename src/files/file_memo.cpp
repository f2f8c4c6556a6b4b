// The per-file memo of near-real-time reads: a small table, guarded by the
// I/O lock, of what HDF4 found in the files read last.
#include "files/file_memo.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "getanc.h"

namespace getanc::files {

namespace {

constexpr int kFiles = 16;
constexpr int kParms = 6;
constexpr int64_t kSettleNs = 2000000000LL;

struct Entry {
    bool used = false;
    char path[GETANC_NAME_FIELD + 1] = {};
    MemoStamp stamp;
    bool times_known = false;
    TimeAttrs times;
    bool known[kParms] = {};
    NrtLayout layout[kParms];
};

Entry g_entries[kFiles];
int g_next = 0;
std::atomic<uint64_t> g_time_reads{0};
std::atomic<uint64_t> g_grid_reads{0};

Entry *find(const char *path) {
    for (Entry &e : g_entries)
        if (e.used && std::strcmp(e.path, path) == 0) return &e;
    return nullptr;
}

// The entry of path under stamp s: kept as it is when its stamp is s, begun
// afresh otherwise (the oldest entry given up for a new path); null for a
// path longer than a name field.
Entry *entry_for(const char *path, const MemoStamp &s) {
    const void *end = std::memchr(path, '\0', sizeof g_entries[0].path);
    if (end == nullptr) return nullptr;
    Entry *e = find(path);
    if (e != nullptr && e->stamp == s) return e;
    if (e == nullptr) {
        e = &g_entries[g_next];
        g_next = (g_next + 1) % kFiles;
    }
    *e = Entry{};
    e->used = true;
    std::memcpy(e->path, path, static_cast<std::size_t>(static_cast<const char *>(end) - path) + 1);
    e->stamp = s;
    return e;
}

}  // namespace

bool stamp_of(int fd, MemoStamp *s) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    s->id = identity_of(st);
    s->ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return true;
}

bool settled(const MemoStamp &s) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    // Whole seconds, as the coarsest file systems keep them.
    const int64_t limit = (static_cast<int64_t>(now.tv_sec) + 1) * 1000000000LL - kSettleNs;
    return s.id.mtime_ns < limit && s.ctime_ns < limit;
}

bool memo_times(const char *path, const MemoStamp &s, TimeAttrs *t) {
    const Entry *e = find(path);
    if (e == nullptr || !(e->stamp == s) || !e->times_known) return false;
    *t = e->times;
    t->file = s.id;
    return true;
}

bool memo_layout(const char *path, const MemoStamp &s, int16_t parm, NrtLayout *l) {
    if (parm < 0 || parm >= kParms) return false;
    const Entry *e = find(path);
    if (e == nullptr || !(e->stamp == s) || !e->known[parm]) return false;
    *l = e->layout[parm];
    return true;
}

void memo_keep_times(const char *path, const MemoStamp &s, const TimeAttrs &t) {
    Entry *e = entry_for(path, s);
    if (e == nullptr) return;
    e->times_known = true;
    e->times = t;
}

void memo_keep_layout(const char *path, const MemoStamp &s, int16_t parm, const NrtLayout &l) {
    if (parm < 0 || parm >= kParms) return;
    Entry *e = entry_for(path, s);
    if (e == nullptr) return;
    e->known[parm] = true;
    e->layout[parm] = l;
}

void memo_forget(const char *path) {
    if (Entry *e = find(path)) *e = Entry{};
}

uint64_t memo_time_reads() { return g_time_reads.load(std::memory_order_relaxed); }
uint64_t memo_grid_reads() { return g_grid_reads.load(std::memory_order_relaxed); }
void count_memo_time_read() { g_time_reads.fetch_add(1, std::memory_order_relaxed); }
void count_memo_grid_read() { g_grid_reads.fetch_add(1, std::memory_order_relaxed); }

}  // namespace getanc::files
