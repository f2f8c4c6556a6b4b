// A log of the HDF4 grid reads made in this process: the program defines
// SDstart, SDselect, SDreaddata, SDgetdatainfo and pread itself (its symbols are
// exported, so the libraries' calls bind here) and passes each call on to the
// real one. A grid is read either by SDreaddata or, for a contiguous data set, by
// a pread of the block SDgetdatainfo named; both count. Include it in exactly one
// translation unit of a program built with ENABLE_EXPORTS.
#pragma once

#include <dlfcn.h>
#include <unistd.h>
#define DATAINFO_MASTER
#include <hdf/mfhdf.h>

#include <filesystem>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace hdf_read_log {

struct Log {
    bool active = false;
    std::map<int32, std::string> file_of_sd;
    std::map<int32, std::pair<int32, int32>> sds;  // sds id -> (sd id, index)
    std::map<std::pair<std::string, long long>, int32> block;  // (path, offset) -> sds id
    std::map<std::pair<std::string, std::string>, int> reads;  // (path, data set) -> count
    std::vector<std::string> files;  // the file of every read, in order
    long total = 0;
};

inline Log &log() {
    static Log l;
    return l;
}

// Starts counting afresh.
inline void start() {
    log().reads.clear();
    log().files.clear();
    log().total = 0;
    log().active = true;
}
inline void stop() { log().active = false; }

template <class F>
F real(const char *name) {
    void *p = dlsym(RTLD_NEXT, name);
    if (p == nullptr) throw std::runtime_error(std::string("no HDF4 ") + name);
    return reinterpret_cast<F>(p);
}

}  // namespace hdf_read_log

namespace hdf_read_log {

// One read of data set sds, under its file's name and its index in the file.
inline void count(int32 sds) {
    auto &l = log();
    char name[H4_MAX_NC_NAME + 1] = {};
    int32 rank = 0, dims[H4_MAX_VAR_DIMS] = {}, type = 0, nattr = 0;
    SDgetinfo(sds, name, &rank, dims, &type, &nattr);
    const auto s = l.sds.find(sds);
    const std::string file = s == l.sds.end() ? "?" : l.file_of_sd[s->second.first];
    // A climatology holds one data set name per month: the index tells them apart.
    std::string what = name;
    if (s != l.sds.end()) {
        what += '#';
        what += std::to_string(s->second.second);
    }
    ++l.reads[{file, what}];
    l.files.push_back(file);
    ++l.total;
}

inline std::string canonical(const std::string &path) {
    std::error_code ec;
    const auto p = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : p.string();
}

}  // namespace hdf_read_log

extern "C" int32 SDstart(const char *name, int32 mode) {
    static auto fn = hdf_read_log::real<int32 (*)(const char *, int32)>("SDstart");
    const int32 sd = fn(name, mode);
    if (sd >= 0) hdf_read_log::log().file_of_sd[sd] = name;
    return sd;
}

extern "C" intn SDgetdatainfo(int32 sds, int32 *chk_coord, uintn start_block, uintn info_count,
                              int32 *offsets, int32 *lengths) {
    static auto fn = hdf_read_log::real<intn (*)(int32, int32 *, uintn, uintn, int32 *, int32 *)>(
        "SDgetdatainfo");
    const intn n = fn(sds, chk_coord, start_block, info_count, offsets, lengths);
    auto &l = hdf_read_log::log();
    const auto s = l.sds.find(sds);
    if (n == 1 && offsets != nullptr && s != l.sds.end())
        l.block[{hdf_read_log::canonical(l.file_of_sd[s->second.first]), offsets[0]}] = sds;
    return n;
}

extern "C" ssize_t pread(int fd, void *buf, size_t n, off_t offset) {
    static auto fn = hdf_read_log::real<ssize_t (*)(int, void *, size_t, off_t)>("pread");
    auto &l = hdf_read_log::log();
    if (l.active) {
        char path[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t len = readlink(link.c_str(), path, sizeof path - 1);
        if (len > 0) {
            const auto b = l.block.find({std::string(path, static_cast<std::size_t>(len)),
                                         static_cast<long long>(offset)});
            if (b != l.block.end()) hdf_read_log::count(b->second);
        }
    }
    return fn(fd, buf, n, offset);
}

extern "C" int32 SDselect(int32 sd, int32 index) {
    static auto fn = hdf_read_log::real<int32 (*)(int32, int32)>("SDselect");
    const int32 id = fn(sd, index);
    if (id >= 0) hdf_read_log::log().sds[id] = {sd, index};
    return id;
}

extern "C" intn SDreaddata(int32 sds, int32 *start, int32 *stride, int32 *edge, void *data) {
    static auto fn = hdf_read_log::real<intn (*)(int32, int32 *, int32 *, int32 *, void *)>("SDreaddata");
    if (hdf_read_log::log().active) hdf_read_log::count(sds);
    return fn(sds, start, stride, edge, data);
}
