// The identity of an indexed file (size, modification time, device, inode) and
// the checksum of its bytes, both taken through the descriptor a scan reads the
// file through; the check of the index against the disk before files are chosen;
// the rule between two files for one time.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive_internal.hpp"

namespace archive {

bool identity_of(int fd, FileRecord &rec) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    rec.size = st.st_size;
    rec.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    rec.device = static_cast<int64_t>(st.st_dev);
    rec.inode = static_cast<int64_t>(st.st_ino);
    return true;
}

std::string sha256_of(int fd) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
    std::vector<unsigned char> buf(1 << 20);
    off_t at = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buf.data(), buf.size(), at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return "";
        if (got == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(got)) != 1) return "";
        at += got;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return "";
    static const char *const kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int k = 0; k < len; ++k) {
        out += kHex[md[k] >> 4];
        out += kHex[md[k] & 15];
    }
    return out;
}

bool changed_on_disk(const FileRecord &rec, bool &gone) {
    gone = false;
    struct stat st {};
    if (::stat(rec.path.c_str(), &st) != 0) {
        gone = errno == ENOENT || errno == ENOTDIR;
        return true;
    }
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (st.st_size != rec.size || mtime != rec.mtime_ns) return true;
    // An index of an older version knows no inode: size and time are all it has.
    if (rec.device == 0 && rec.inode == 0) return false;
    return static_cast<int64_t>(st.st_dev) != rec.device || static_cast<int64_t>(st.st_ino) != rec.inode;
}

namespace {

enum class Tier { Unknown, Final, Provisional };

// True when `word` stands in text as a word of its own, case aside.
bool has_word(const std::string &text, const std::string &word) {
    std::string t;
    for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t at = t.find(word); at != std::string::npos; at = t.find(word, at + 1)) {
        const bool open = at == 0 || !std::isalnum(static_cast<unsigned char>(t[at - 1]));
        const std::size_t e = at + word.size();
        const bool close = e == t.size() || !std::isalnum(static_cast<unsigned char>(t[e]));
        if (open && close) return true;
    }
    return false;
}

// The tier a file's data source names ("... final ..." or "... provisional ...").
Tier tier_of(const FileRecord &f) {
    const bool fin = has_word(f.data_source, "final"), prov = has_word(f.data_source, "provisional");
    return fin == prov ? Tier::Unknown : fin ? Tier::Final : Tier::Provisional;
}

// The folder of the index that holds path (the longest), else the file's own folder.
std::string folder_of(const getanc_archive &a, const std::string &path) {
    std::string best;
    for (const auto &d : a.folders)
        if (d.size() > best.size() &&
            (d == "/" || (path.size() > d.size() && path.compare(0, d.size(), d) == 0 && path[d.size()] == '/')))
            best = d;
    if (!best.empty()) return best;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The file that serves among files for one time; the others go to `left_out`.
const FileRecord *best_of(const std::vector<const FileRecord *> &group, ParmFiles &pf) {
    const FileRecord *best = group.front();
    for (const FileRecord *f : group)
        if (prefer_file(*f, *best)) best = f;
    for (const FileRecord *f : group)
        if (f != best) pf.shadowed[best->path].push_back(f);
    return best;
}

}  // namespace

bool prefer_file(const FileRecord &a, const FileRecord &b) {
    const Tier ta = tier_of(a), tb = tier_of(b);
    if (ta != Tier::Unknown && tb != Tier::Unknown && ta != tb) return ta == Tier::Final;
    if (a.mtime_ns != b.mtime_ns) return a.mtime_ns > b.mtime_ns;
    return a.path < b.path;
}

std::string shadow_note(const ParmFiles &files, const std::vector<std::string> &used) {
    std::string note;
    std::set<std::string> done;
    for (const auto &u : used) {
        if (u.empty() || !done.insert(u).second) continue;
        const auto s = files.shadowed.find(u);
        if (s == files.shadowed.end()) continue;
        note += "; not used, another file for the time of " + u + ":";
        for (std::size_t k = 0; k < s->second.size(); ++k) note += (k ? ", " : " ") + s->second[k]->path;
    }
    return note;
}

void build_parm_files(getanc_archive &a) {
    for (int p = 0; p < 6; ++p) {
        ParmFiles pf;
        std::vector<const FileRecord *> clim, nrt;
        for (const auto &f : a.files) {
            if (!(f.parms & (1u << p))) continue;
            if (f.kind == GETANC_KIND_CLIMATOLOGY) clim.push_back(&f);
            else if (f.kind == GETANC_KIND_NRT_GRID || f.kind == GETANC_KIND_DAILY_OZONE) nrt.push_back(&f);
        }
        if (!clim.empty()) pf.climatology = best_of(clim, pf);
        std::stable_sort(nrt.begin(), nrt.end(), [](const FileRecord *x, const FileRecord *y) {
            return x->start_jd != y->start_jd ? x->start_jd < y->start_jd : x->end_jd < y->end_jd;
        });
        for (std::size_t k = 0; k < nrt.size();) {
            std::size_t e = k + 1;
            while (e < nrt.size() && nrt[e]->start_jd == nrt[k]->start_jd && nrt[e]->end_jd == nrt[k]->end_jd) ++e;
            pf.nrt.push_back(best_of(std::vector<const FileRecord *>(nrt.begin() + static_cast<std::ptrdiff_t>(k),
                                                                     nrt.begin() + static_cast<std::ptrdiff_t>(e)),
                                     pf));
            k = e;
        }
        a.parm[p] = std::move(pf);
    }
}

void check_stale(getanc_archive &a, int parm) {
    bool rescanned = false;
    for (auto &f : a.files) {
        if (!(f.parms & (1u << parm))) continue;
        bool gone = false;
        if (!changed_on_disk(f, gone)) continue;
        // A file of an archive in memory was added, not indexed: no folder to index again.
        const std::string since = a.in_memory ? " since it was added to the archive" : " since it was indexed";
        const std::string hint = a.in_memory ? "" : "; run getanc index " + folder_of(a, f.path);
        if (gone) throw std::runtime_error(f.path + " is gone" + since + hint);
        if (a.stale == GETANC_STALE_REFUSE) throw std::runtime_error(f.path + " changed" + since + hint);
        FileRecord now;
        now.path = f.path;
        now.size = f.size;
        now.mtime_ns = f.mtime_ns;
        scan_file(now);
        f = std::move(now);
        rescanned = true;
    }
    if (rescanned) {
        build_parm_files(a);
        // The library's cache knows its grids by file name alone.
        a.renew_contexts();
    }
}

}  // namespace archive
