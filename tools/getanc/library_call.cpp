/*
 * Splits a request of any length into library calls small enough for a 16-bit count, writing each
 * block into its place in the output vectors. While the calls run, a scoped handler routes the
 * library's messages through a Sink to standard error or a caller's string. The Sink must outlive
 * that scope, so it is declared first.
 */
#include "library_call.hpp"

#include <algorithm>
#include <cstdio>

#include "getanc.h"

namespace cli {

namespace {

// Where the library's messages of one call go.
struct Sink {
    int verbosity;
    std::string *collect;  // null: standard error
};

// Flushed at once, so that messages keep their order with other output on the same terminal or
// log.
void put(const Sink &sink, const std::string &line) {
    if (sink.collect != nullptr) {
        *sink.collect += line;
    } else {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

void on_message(int severity, const char *text, void *user_data) {
    const Sink &sink = *static_cast<const Sink *>(user_data);
    // Verbosity 0 lets only errors through; any other value passes on whatever the library sends.
    if (sink.verbosity == 0 && severity != GETANC_ERROR) return;
    put(sink, std::string(text) + '\n');
}

// Restores the library's default handler when the call is over.
struct HandlerScope {
    explicit HandlerScope(Sink &sink) { getanc_set_message_handler(on_message, &sink); }
    ~HandlerScope() { getanc_set_message_handler(nullptr, nullptr); }
    // Not copyable: a copy's destructor would reset the handler while the call is still running.
    HandlerScope(const HandlerScope &) = delete;
    HandlerScope &operator=(const HandlerScope &) = delete;
};

}  // namespace

bool sample_points(const Request &req, const std::vector<float> &lat,
                   const std::vector<float> &lon, Samples &out, std::string *messages) {
    // If the two vectors differ in length, the surplus coordinates are ignored.
    const std::size_t n = std::min(lat.size(), lon.size());
    out.value.assign(n, 0.0f);
    out.uncert.assign(n, 0.0f);
    // Flags start at -1, so points that a failed run never reached do not look like valid samples.
    out.flag.assign(n, -1);
    // Climatology needs one file only; the other two names are passed as empty strings.
    const char *f2 = req.climatology() ? "" : req.file2.c_str();
    const char *f3 = req.climatology() ? "" : req.file3.c_str();
    Sink sink{req.verbosity, messages};
    const HandlerScope scope(sink);
    // One call even without points: the files are still chosen and read.
    std::size_t start = 0;
    do {
        // 70000 points go as 32767, 32767 and 4466. With n = 0 the count is 0 and the loop ends
        // after that one call.
        const std::size_t count = std::min(kMaxPointsPerCall, n - start);
        const int32_t status =
            get_ancillary(lat.data() + start, lon.data() + start, static_cast<int16_t>(count),
                          req.year, req.day, req.end_day, req.msec, req.file1.c_str(), f2, f3,
                          req.ozone_correction.c_str(), req.parm, out.value.data() + start,
                          out.uncert.data() + start, out.flag.data() + start);
        if (req.verbosity >= 2) {
            const int code = getanc_last_error();
            put(sink, "getanc: get_ancillary: " + std::to_string(count) + " points from " +
                          std::to_string(start) + ": " +
                          (status == 0 ? std::string("done")
                                       : "failed (" + std::string(getanc_error_string(code)) +
                                             ")") +
                          '\n');
        }
        // Stops at the first failing block; the blocks before it keep their results.
        if (status != 0) return false;
        start += count;
    } while (start < n);
    return true;
}

}  // namespace cli
