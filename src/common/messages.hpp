// The one message path of the library. Every message (the E:/I: lines, the
// warnings, the argument errors, the final error line, the close failures)
// leaves through emit(): one message each, with a severity, to the message
// handler of the calling context. The default handler writes the bytes the
// library has always written, to standard output (warnings: standard error).
// Beside it: the ERR_MSG writer and the error category of the current request.
#pragma once

#include <cstddef>
#include <cstdio>

#include "common/thread_call.hpp"
#include "getanc.h"

namespace getanc {

enum class Severity : int {
    Info = GETANC_INFORMATION,
    Warning = GETANC_WARNING,
    Error = GETANC_ERROR,
};

enum class Category : int {
    None = GETANC_OK,
    BadArgument = GETANC_ERR_ARGUMENT,
    Open = GETANC_ERR_OPEN,
    Layout = GETANC_ERR_LAYOUT,
    Time = GETANC_ERR_TIME,
    Ozone = GETANC_ERR_OZONE,
    Memory = GETANC_ERR_MEMORY,
    Internal = GETANC_ERR_INTERNAL,
};

// Room of the last message, as getanc_last_message() hands it out: the error line
// holds "****ERROR: get_ancillary: " and a full ERR_MSG.
inline constexpr std::size_t kLastMessageSize = GETANC_ERR_MSG_SIZE + 64;

// Message and error state of one context: its handler, its ERR_MSG buffer and the
// category and message of its last failure. The default context's err_msg is the
// exported ERR_MSG.
struct MessageState {
    getanc_message_handler handler = nullptr;  // null: the default handler
    void *user_data = nullptr;
    char *err_msg = nullptr;  // GETANC_ERR_MSG_SIZE bytes
    Category last_error = Category::None;
    char last_message[kLastMessageSize] = "";
};

// The state of the calling thread's context: the one a ScopedMessages made current,
// or the default context's.
MessageState &messages();
MessageState &default_messages();

// Makes `state` the calling thread's message state while alive.
class ScopedMessages {
public:
    explicit ScopedMessages(MessageState &state) : saved_(t_call.messages) {
        t_call.messages = &state;
    }
    ~ScopedMessages() { t_call.messages = saved_; }
    ScopedMessages(const ScopedMessages &) = delete;
    ScopedMessages &operator=(const ScopedMessages &) = delete;

private:
    MessageState *saved_;
};

// The clear form of a message, for a caller's handler and the last message,
// where it says more than the text the default handler prints and ERR_MSG keeps
// (those stay as they always were): built by detail(), bounded, no heap.
class Detail {
public:
    Detail() = default;
    bool empty() const { return text_[0] == '\0'; }
    const char *c_str() const { return text_; }

private:
    friend Detail detail(const char *fmt, ...);
    char text_[kLastMessageSize] = "";
};
Detail detail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// While alive, the calling thread's messages concern the file `path` (null or
// "": none): the clear text of each that does not name it already begins with
// "file <path>: " (after an "E: " or "I: " prefix).
class MessageFile {
public:
    explicit MessageFile(const char *path);
    ~MessageFile();
    MessageFile(const MessageFile &) = delete;
    MessageFile &operator=(const MessageFile &) = delete;

private:
    const char *saved_;
};
// The file of the innermost MessageFile of the calling thread, or null.
const char *message_file();

// Writes the clear form of `text` into out (of `size` bytes, bounded): without
// leading and trailing newlines and blanks, every run of blanks that holds a
// newline made one blank, and the message file named; returns out.
const char *clear_text(const char *text, char *out, std::size_t size);

// Sends one message. `location` is written before `body` by the default handler
// only (the "<source file>, <line> " prefix, or ""); `body` is written as it is by
// the default handler. A caller's handler gets the clear text of `clear`, or of
// `body` when `clear` is null or "".
void emit(Severity severity, const char *location, const char *body,
          const char *clear = nullptr);

// emit() of a printf-formatted body; never truncates (short of memory, the text is
// cut at 4 KiB).
void emitf(Severity severity, const char *location, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// emit() of a body after "<file>, <line> " (with `sep` after it: "" or "- ").
void emit_at(Severity severity, const char *file, int line, const char *sep, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
// The same with the clear text a caller's handler gets in its place.
void emit_at(Severity severity, const char *file, int line, const char *sep, const Detail &clear,
             const char *fmt, ...) __attribute__((format(printf, 6, 7)));

// Formats "op: text" into the context's ERR_MSG, bounded and NUL-terminated;
// replaces the previous contents. Sets the context's error category and last
// message too: "op: " and the clear text of the ERR_MSG text.
void set_err(Category category, const char *op, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The same, with the clear text of the last message (after "op: ") in place of
// the ERR_MSG text.
void set_err(Category category, const char *op, const Detail &clear, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// The same with the category Internal, for a failure not sorted into one.
void set_err(const char *op, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The context's ERR_MSG text.
const char *err_msg();

// In the reader process of isolation: every message goes to `fn` instead of the
// handler, with its severity, location and body as emit() received them and its
// clear text, to be sent back and emitted by the library (null: the handler
// again).
using EmitCapture = void (*)(Severity severity, const char *location, const char *body,
                             const char *clear);
void set_emit_capture(EmitCapture fn);

// A request starts: no failure yet, an empty ERR_MSG.
void clear_failure();
// The request fails: emits the formatted body (the error line or an argument
// error) as an error message and makes its text (as the handler receives it) the
// last message; a category still None becomes `fallback`.
void emit_failure(Category fallback, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The error line of a request whose step `op` failed: "\n****ERROR: op: ERR_MSG\n"
// to the default handler, "****ERROR: op: " and the clear text of the step's
// failure to a caller's handler and the last message; as emit_failure.
void emit_step_failure(Category fallback, const char *op);

}  // namespace getanc

// An E: or I: line: "<source file>, <line> " and fmt, as one message. __FILE__ is
// relative to the source tree (the build maps the prefix away).
#define GETANC_SRC_MESSAGE(severity, fmt, ...)                                        \
    ::getanc::emit_at(::getanc::Severity::severity, __FILE__, __LINE__, "",           \
                      fmt __VA_OPT__(, ) __VA_ARGS__)
// The same with the clear text `clear` (a Detail) for a caller's handler.
#define GETANC_SRC_MESSAGE_DETAIL(severity, clear, fmt, ...)                           \
    ::getanc::emit_at(::getanc::Severity::severity, __FILE__, __LINE__, "", clear,    \
                      fmt __VA_OPT__(, ) __VA_ARGS__)
// The same with "- " between the prefix and fmt (the longitude-resampling notice).
#define GETANC_SRC_MESSAGE_DASH(severity, fmt, ...)                                   \
    ::getanc::emit_at(::getanc::Severity::severity, __FILE__, __LINE__, "- ",         \
                      fmt __VA_OPT__(, ) __VA_ARGS__)

// The same with "- " and the clear text `clear` (a Detail) for a caller's handler.
#define GETANC_SRC_MESSAGE_DASH_DETAIL(severity, clear, fmt, ...)                      \
    ::getanc::emit_at(::getanc::Severity::severity, __FILE__, __LINE__, "- ", clear,  \
                      fmt __VA_OPT__(, ) __VA_ARGS__)

// An E: line that is also the failure's cause: writes "op: <text>" into ERR_MSG
// with its category, then sends "<source file>, <line> E: <text>" as an error
// message.
#define GETANC_SRC_ERROR(category, op, fmt, ...)                                      \
    do {                                                                             \
        ::getanc::set_err(::getanc::Category::category, op, fmt __VA_OPT__(, ) __VA_ARGS__); \
        GETANC_SRC_MESSAGE(Error, "E: " fmt "\n" __VA_OPT__(, ) __VA_ARGS__);          \
    } while (0)
