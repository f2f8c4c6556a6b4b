#include "library_call.hpp"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include "getanc.h"

namespace cli {

LibraryOutput::LibraryOutput() {
    std::fflush(stdout);
    sink_ = std::tmpfile();
    saved_ = dup(STDOUT_FILENO);
    if (saved_ < 0) {
        if (sink_) std::fclose(sink_);
        sink_ = nullptr;
        return;
    }
    // Without a temporary file the messages go straight to standard error.
    const int target = sink_ ? fileno(sink_) : STDERR_FILENO;
    if (dup2(target, STDOUT_FILENO) < 0) {
        close(saved_);
        saved_ = -1;
        if (sink_) std::fclose(sink_);
        sink_ = nullptr;
        return;
    }
    active_ = true;
}

LibraryOutput::~LibraryOutput() { finish(true); }

std::string LibraryOutput::finish(bool relay) {
    std::string text;
    if (!active_) return text;
    active_ = false;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
    if (sink_) {
        std::rewind(sink_);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, sink_)) > 0) text.append(buf, n);
        std::fclose(sink_);
        sink_ = nullptr;
        if (relay && !text.empty()) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            if (text.back() != '\n') std::fputc('\n', stderr);
            std::fflush(stderr);
        }
    }
    return text;
}

bool sample_points(const Request &req, const std::vector<float> &lat,
                   const std::vector<float> &lon, Samples &out, std::string *messages) {
    const std::size_t n = std::min(lat.size(), lon.size());
    out.value.assign(n, 0.0f);
    out.uncert.assign(n, 0.0f);
    out.flag.assign(n, -1);
    const char *f2 = req.climatology() ? "" : req.file2.c_str();
    const char *f3 = req.climatology() ? "" : req.file3.c_str();
    // One call even without points: the files are still chosen and read.
    std::size_t start = 0;
    do {
        const std::size_t count = std::min(kMaxPointsPerCall, n - start);
        int32_t status;
        {
            LibraryOutput guard;
            status = get_ancillary(lat.data() + start, lon.data() + start,
                                   static_cast<int16_t>(count), req.year, req.day, req.end_day,
                                   req.msec, req.file1.c_str(), f2, f3,
                                   req.ozone_correction.c_str(), req.parm,
                                   out.value.data() + start, out.uncert.data() + start,
                                   out.flag.data() + start);
            const std::string text = guard.finish(messages == nullptr);
            if (messages) *messages += text;
        }
        if (status != 0) return false;
        start += count;
    } while (start < n);
    return true;
}

}  // namespace cli
