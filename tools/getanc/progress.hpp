// The progress line of a long run on standard error (import, index, matchup):
// drawn only when standard error is a terminal, redrawn in place, and ended
// before any other line the command writes there.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace cli {

class ProgressLine {
public:
    // The line first appears once the run has lasted `after`.
    explicit ProgressLine(std::chrono::milliseconds after = std::chrono::milliseconds(0));
    ~ProgressLine();
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    // True when standard error is a terminal.
    bool enabled() const { return enabled_; }
    // Draws text in place of the line shown; nothing off a terminal or too early.
    void draw(const std::string &text);
    // Ends the line shown, if any, so that what follows starts a line of its own.
    void finish();
    // Writes one line of text on standard error (always), below the progress
    // line, which the next draw shows again. Safe from any thread, as draw is.
    void note(const std::string &text);

    // "[##########          ] 5/10": a bar of width characters and the count.
    static std::string bar(std::size_t done, std::size_t total, int width = 40);

private:
    void end_line();  // with mutex_ held

    bool enabled_;
    bool shown_ = false;
    std::size_t drawn_ = 0;  // length of the text drawn last, to blank a longer one
    std::chrono::steady_clock::time_point start_;
    std::chrono::milliseconds after_;
    std::mutex mutex_;
};

}  // namespace cli
