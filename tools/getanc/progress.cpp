/*
 * Keeps one status line on a terminal by returning to its start and overwriting it. draw, note and
 * finish take the mutex themselves, and end_line relies on its caller holding it, since std::mutex
 * cannot be locked twice by one thread. The destructor ends a line still shown.
 */
#include "progress.hpp"

#include <unistd.h>

#include <cstdio>

namespace cli {

ProgressLine::ProgressLine(std::chrono::milliseconds after)
    : enabled_(isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()), after_(after) {}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::draw(const std::string &text) {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!shown_ && std::chrono::steady_clock::now() - start_ < after_) return;
    // Spaces cover what is left of a longer text: 9 characters after 12 need 3.
    const std::size_t pad = drawn_ > text.size() ? drawn_ - text.size() : 0;
    std::fprintf(stderr, "\r%s%s", text.c_str(), std::string(pad, ' ').c_str());
    std::fflush(stderr);
    drawn_ = text.size();
    shown_ = true;
}

void ProgressLine::end_line() {
    if (shown_) std::fputc('\n', stderr);
    shown_ = false;
    drawn_ = 0;
}

void ProgressLine::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    end_line();
}

void ProgressLine::note(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    end_line();
    std::fprintf(stderr, "%s\n", text.c_str());
}

std::string ProgressLine::bar(std::size_t done, std::size_t total, int width) {
    const std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 1;
    // An empty total counts as complete, which also avoids dividing by zero. Capping at w keeps w
    // - filled from wrapping. 5 of 10 at width 40 fills 20.
    const std::size_t filled = total == 0 ? w : (done >= total ? w : w * done / total);
    return "[" + std::string(filled, '#') + std::string(w - filled, ' ') + "] " + std::to_string(done) + "/" +
           std::to_string(total);
}

}  // namespace cli
