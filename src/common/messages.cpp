/*
 * Formats library messages, routes each to a handler or a standard stream, and records the latest
 * failure. The formatting entry points build the whole text first and pass it to emit(), which
 * looks up the calling thread's current state. set_err() only records a cause, while
 * emit_failure() keeps a category already recorded, replaces the last message and sends it. A
 * request therefore runs clear_failure() first, then set_err() where something breaks, then
 * emit_failure(). The exported calls work on the default state under ClassicLock.
 */
#include "common/messages.hpp"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "common/locks.hpp"
#include "getanc.h"

extern "C" {
char ERR_MSG[GETANC_ERR_MSG_SIZE];
}

namespace getanc {

namespace {

MessageState g_default{nullptr, nullptr, ERR_MSG, Category::None, ""};
// Not owned: a state made current must outlive the ScopedMessages that installed it. Null selects
// g_default.
thread_local MessageState *t_current = nullptr;

// A formatted text: on the stack when short, on the heap otherwise; cut at
// kFallback bytes when the heap has no room.
class Text {
public:
    Text(const char *fmt, va_list ap) {
        // The first vsnprintf consumes ap, so the second pass over the arguments needs its own
        // copy.
        va_list again;
        va_copy(again, ap);
        const int n = std::vsnprintf(stack_, sizeof stack_, fmt, ap);
        // n excludes the NUL: 4095 characters still fit the stack buffer, 4096 need a heap block
        // of 4097 bytes.
        if (n >= static_cast<int>(sizeof stack_)) {
            heap_ = static_cast<char *>(std::malloc(static_cast<std::size_t>(n) + 1));
            if (heap_ != nullptr) std::vsnprintf(heap_, static_cast<std::size_t>(n) + 1, fmt, again);
        } else if (n < 0) {
            // A formatting error leaves the buffer contents unspecified, so the text becomes
            // empty.
            stack_[0] = '\0';
        }
        va_end(again);
    }
    ~Text() { std::free(heap_); }
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    const char *c_str() const { return heap_ != nullptr ? heap_ : stack_; }

private:
    char stack_[4096];
    char *heap_ = nullptr;
};

bool is_blank(char c) { return c == '\n' || c == ' '; }

// Writes body without its leading and trailing newlines and blanks into out (of
// `size` bytes), bounded; returns out.
const char *trimmed_into(const char *body, char *out, std::size_t size) {
    while (is_blank(*body)) ++body;
    // The first loop stops at the NUL, so a body of blanks alone gives length 0 and an empty
    // result.
    std::size_t n = std::strlen(body);
    while (n > 0 && is_blank(body[n - 1])) --n;
    // Keeps a byte for the NUL; size must be at least 1.
    if (n >= size) n = size - 1;
    std::memcpy(out, body, n);
    out[n] = '\0';
    return out;
}

// Hands a body to a caller's handler, trimmed. Long bodies take the heap.
void to_handler(const MessageState &st, Severity severity, const char *body) {
    const std::size_t len = std::strlen(body);
    char small[1024];
    char *buf = small;
    // A 1023-character body fits with its NUL; 1024 characters go to the heap. If malloc fails,
    // the small buffer is used and the text is cut to 1023 characters.
    if (len + 1 > sizeof small) {
        buf = static_cast<char *>(std::malloc(len + 1));
        if (buf == nullptr) buf = small;
    }
    const std::size_t size = buf == small ? sizeof small : len + 1;
    // The text lives only for the duration of this call, so a handler that keeps it must copy it.
    st.handler(static_cast<int>(severity), trimmed_into(body, buf, size), st.user_data);
    if (buf != small) std::free(buf);
}

}  // namespace

MessageState &default_messages() { return g_default; }

MessageState &messages() { return t_current != nullptr ? *t_current : g_default; }

ScopedMessages::ScopedMessages(MessageState &state) : saved_(t_current) { t_current = &state; }

// Restores the previous pointer rather than null, so scopes nest; they must end in reverse order
// on the thread that opened them.
ScopedMessages::~ScopedMessages() { t_current = saved_; }

void emit(Severity severity, const char *location, const char *body) {
    const MessageState &st = messages();
    // A caller's handler replaces the stream output entirely and never receives location.
    if (st.handler != nullptr) {
        to_handler(st, severity, body);
        return;
    }
    // The default handler: today's bytes on today's stream.
    std::FILE *out = severity == Severity::Warning ? stderr : stdout;
    std::fputs(location, out);
    std::fputs(body, out);
}

void emitf(Severity severity, const char *location, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const Text body(fmt, ap);
    va_end(ap);
    emit(severity, location, body.c_str());
}

void emit_at(Severity severity, const char *file, int line, const char *sep, const char *fmt,
             ...) {
    char location[512];
    std::snprintf(location, sizeof location, "%s, %d %s", file, line, sep);
    va_list ap;
    va_start(ap, fmt);
    const Text body(fmt, ap);
    va_end(ap);
    emit(severity, location, body.c_str());
}

namespace {

void vset_err(Category category, const char *op, const char *fmt, va_list ap) {
    MessageState &st = messages();
    char text[GETANC_ERR_MSG_SIZE];
    std::vsnprintf(text, sizeof text, fmt, ap);
    // The text is formatted first, so that an argument may be ERR_MSG itself.
    std::size_t n = 0;
    // The bound leaves one byte for the NUL. The prefix uses the same room: with op
    // "get_ancillary", 13 + 2 bytes go first, leaving GETANC_ERR_MSG_SIZE - 16 characters for the
    // text.
    auto append = [&n, &st](const char *s) {
        while (*s != '\0' && n + 1 < GETANC_ERR_MSG_SIZE) st.err_msg[n++] = *s++;
    };
    append(op);
    append(": ");
    append(text);
    st.err_msg[n] = '\0';
    st.last_error = category;
    // n + 1 is at most GETANC_ERR_MSG_SIZE, which last_message exceeds by 64 bytes, so the copy
    // with its NUL always fits.
    std::memcpy(st.last_message, st.err_msg, n + 1);
}

}  // namespace

void set_err(Category category, const char *op, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vset_err(category, op, fmt, ap);
    va_end(ap);
}

void set_err(const char *op, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vset_err(Category::Internal, op, fmt, ap);
    va_end(ap);
}

const char *err_msg() { return messages().err_msg; }

void clear_failure() {
    MessageState &st = messages();
    st.err_msg[0] = '\0';
    st.last_error = Category::None;
    st.last_message[0] = '\0';
}

void emit_failure(Category fallback, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const Text body(fmt, ap);
    va_end(ap);
    MessageState &st = messages();
    // A more specific cause wins: after set_err() with Time, a fallback of Internal changes
    // nothing.
    if (st.last_error == Category::None) st.last_error = fallback;
    // Only last_message is replaced; err_msg keeps the cause. The body was formatted beforehand,
    // so its arguments may point into either buffer.
    trimmed_into(body.c_str(), st.last_message, sizeof st.last_message);
    emit(Severity::Error, "", body.c_str());
}

}  // namespace getanc

// ---- The exported calls ------------------------------------------------------

extern "C" void getanc_set_message_handler(getanc_message_handler fn, void *user_data) {
    const getanc::ClassicLock classic;
    getanc::MessageState &st = getanc::default_messages();
    st.handler = fn;
    // Without a handler the pointer is dropped, so no stale user_data stays behind.
    st.user_data = fn != nullptr ? user_data : nullptr;
}

extern "C" void getanc_quiet_handler(int severity, const char *text, void *user_data) {
    (void)severity;
    (void)text;
    (void)user_data;
}

extern "C" int getanc_last_error(void) {
    // Reads the default state even when a ScopedMessages is active on this thread.
    const getanc::ClassicLock classic;
    return static_cast<int>(getanc::default_messages().last_error);
}

// The text stays where it is until the next classic call fails or succeeds.
extern "C" const char *getanc_last_message(void) {
    const getanc::ClassicLock classic;
    return getanc::default_messages().last_message;
}

// Needs no lock: it reads no shared state and returns string literals, which the caller must not
// free.
extern "C" const char *getanc_error_string(int code) {
    switch (code) {
    case GETANC_OK: return "no error";
    case GETANC_ERR_ARGUMENT: return "bad argument";
    case GETANC_ERR_OPEN: return "file cannot be opened";
    case GETANC_ERR_LAYOUT: return "not an ancillary file of this layout";
    case GETANC_ERR_TIME: return "observation outside the files' times";
    case GETANC_ERR_OZONE: return "ozone correction failed";
    case GETANC_ERR_MEMORY: return "out of memory";
    case GETANC_ERR_INTERNAL: return "internal error";
    default: return "unknown error code";
    }
}
