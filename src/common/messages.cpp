/*
 * Formats the library's messages, sends them out and records the last failure. Each call works on
 * the state messages() picks for the thread: a context's own, or the default one behind ERR_MSG.
 * set_err only records; emit only delivers, to the capture, else the handler, else stdout or
 * stderr. emit_failure and emit_step_failure do both, the latter building on what an earlier
 * set_err left in the state. Handlers and the last message get a clear text, trimmed and with the
 * current file's name; the plain streams get the bytes as formatted.
 */
#include "common/messages.hpp"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "common/locks.hpp"
#include "getanc.h"

extern "C" {
// The default state's err_msg points here, so a set_err outside a context shows up in this C
// symbol.
char ERR_MSG[GETANC_ERR_MSG_SIZE];
}

namespace getanc {

namespace {

// Without a handler emit prints to the standard streams.
MessageState g_default{nullptr, nullptr, ERR_MSG, Category::None, ""};

// A formatted text: on the stack when short, on the heap otherwise; cut at
// kFallback bytes when the heap has no room.
class Text {
public:
    // The first vsnprintf uses up ap, hence the copy for a second pass. Its result excludes the
    // terminator: 4095 characters still fit the stack buffer, 4096 go to a heap block of 4097
    // bytes. If malloc fails, heap_ stays null and c_str() gives the first 4095 characters.
    Text(const char *fmt, va_list ap) {
        va_list again;
        va_copy(again, ap);
        const int n = std::vsnprintf(stack_, sizeof stack_, fmt, ap);
        if (n >= static_cast<int>(sizeof stack_)) {
            heap_ = static_cast<char *>(std::malloc(static_cast<std::size_t>(n) + 1));
            if (heap_ != nullptr) std::vsnprintf(heap_, static_cast<std::size_t>(n) + 1, fmt, again);
        } else if (n < 0) {
            // After a formatting error the buffer's content can't be relied on; the message
            // becomes empty.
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

// Borrowed, not copied: the name must outlive the MessageFile that set it.
thread_local const char *t_file = nullptr;

// The prefixes a message file's name goes after.
constexpr const char *kKindPrefixes[] = {"E: ", "I: ", "WARNING: "};

}  // namespace

Detail detail(const char *fmt, ...) {
    Detail d;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(d.text_, sizeof d.text_, fmt, ap);
    va_end(ap);
    return d;
}

// Scopes nest: each keeps the name it replaced and puts it back at its end, so they must end in
// reverse order on the thread that began them.
MessageFile::MessageFile(const char *path) : saved_(t_file) { t_file = path; }

MessageFile::~MessageFile() { t_file = saved_; }

const char *message_file() { return t_file != nullptr && t_file[0] != '\0' ? t_file : nullptr; }

// Drops blanks at both ends, then puts the current file's name after a known prefix, or in front
// when there is none: with file x.hdf, "E: cannot open\n" becomes "E: file x.hdf: cannot open".
// `out` must not overlap `text`, which is still being read while `out` is written.
const char *clear_text(const char *text, char *out, std::size_t size) {
    // No room even for the terminator: `out` is left unwritten.
    if (size == 0) return out;
    std::size_t n = 0;
    auto put = [&](char c) {
        // Keeps one byte for the terminator; what does not fit is dropped.
        if (n + 1 < size) out[n++] = c;
    };
    auto put_all = [&](const char *s) {
        while (*s != '\0') put(*s++);
    };
    const char *p = text;
    while (is_blank(*p)) ++p;
    const char *end = p + std::strlen(p);
    while (end > p && is_blank(end[-1])) --end;
    const char *file = message_file();
    const char *named = file != nullptr ? std::strstr(p, file) : nullptr;
    // A text that already names the file is left alone, so one that passes through here twice does
    // not get the name twice. strstr also searches the trimmed tail, hence the test against end.
    if (file != nullptr && (named == nullptr || named >= end)) {
        for (const char *prefix : kKindPrefixes) {
            const std::size_t len = std::strlen(prefix);
            // The length test keeps a prefix from reaching into the trimmed tail: "E: " alone is
            // trimmed to two characters and no longer counts as a prefix.
            if (static_cast<std::size_t>(end - p) >= len && std::strncmp(p, prefix, len) == 0) {
                put_all(prefix);
                p += len;
                break;
            }
        }
        put_all("file ");
        put_all(file);
        put_all(": ");
    }
    while (p < end) {
        if (!is_blank(*p)) {
            put(*p++);
            continue;
        }
        // A run of blanks that breaks the line becomes one blank; others stay.
        const char *q = p;
        bool breaks = false;
        while (q < end && is_blank(*q)) breaks = breaks || *q++ == '\n';
        if (breaks) {
            put(' ');
            p = q;
        } else {
            while (p < q) put(*p++);
        }
    }
    out[n] = '\0';
    return out;
}

namespace {

// Hands the clear text of `text` to fn: on the stack when short, on the heap
// otherwise (cut to the stack's room when the heap has none).
template <typename Fn>
void with_clear_text(const char *text, Fn &&fn) {
    const char *file = message_file();
    // The 16 spare bytes cover "file ", ": " and the terminator, 8 in all, so a buffer of this
    // size never cuts the text.
    const std::size_t need = std::strlen(text) + (file != nullptr ? std::strlen(file) : 0) + 16;
    char small[2048];
    char *buf = small;
    if (need > sizeof small) {
        buf = static_cast<char *>(std::malloc(need));
        if (buf == nullptr) buf = small;
    }
    // The text lives only until fn returns; a handler that wants to keep it must copy it.
    fn(clear_text(text, buf, buf == small ? sizeof small : need));
    if (buf != small) std::free(buf);
}

}  // namespace

MessageState &default_messages() { return g_default; }

MessageState &messages() { return t_call.messages != nullptr ? *t_call.messages : g_default; }

namespace {
EmitCapture g_capture = nullptr;
}  // namespace

// While set, the capture gets every message in place of the handler and the streams; null gives
// them back.
void set_emit_capture(EmitCapture fn) { g_capture = fn; }

void emit(Severity severity, const char *location, const char *body, const char *clear) {
    const MessageState &st = messages();
    // The clear text is worked out only when someone receives it.
    if (g_capture == nullptr && st.handler == nullptr) {
        // The default handler: today's bytes on today's stream.
        std::FILE *out = severity == Severity::Warning ? stderr : stdout;
        std::fputs(location, out);
        std::fputs(body, out);
        return;
    }
    // An empty clear text counts as none, and the body is used. The handler is not given the
    // location; the capture gets location, body and clear text.
    with_clear_text(clear != nullptr && clear[0] != '\0' ? clear : body, [&](const char *text) {
        if (g_capture != nullptr)
            g_capture(severity, location, body, text);
        else
            st.handler(static_cast<int>(severity), text, st.user_data);
    });
}

void emitf(Severity severity, const char *location, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Text formats in its constructor and owns the result, so ap may end before the message is
    // emitted.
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

void emit_at(Severity severity, const char *file, int line, const char *sep, const Detail &clear,
             const char *fmt, ...) {
    char location[512];
    std::snprintf(location, sizeof location, "%s, %d %s", file, line, sep);
    va_list ap;
    va_start(ap, fmt);
    const Text body(fmt, ap);
    va_end(ap);
    // Streams still print the formatted body; `clear` replaces it only as the source of the clear
    // text.
    emit(severity, location, body.c_str(), clear.c_str());
}

namespace {

// "op: " and the clear text of `text` into the last message.
void set_last_message(MessageState &st, const char *op, const char *text) {
    // n is the length the prefix needs: "open" gives 6, and the clear text starts at byte 6, over
    // the terminator. If the prefix alone fills the buffer, its cut form stays as the message.
    const int n = std::snprintf(st.last_message, sizeof st.last_message, "%s: ", op);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof st.last_message) return;
    clear_text(text, st.last_message + n, sizeof st.last_message - static_cast<std::size_t>(n));
}

void vset_err(Category category, const char *op, const Detail *clear, const char *fmt,
              va_list ap) {
    MessageState &st = messages();
    char text[GETANC_ERR_MSG_SIZE];
    std::vsnprintf(text, sizeof text, fmt, ap);
    // The text is formatted first, so that an argument may be ERR_MSG itself.
    std::size_t n = 0;
    // Stops one byte short of the end for the terminator; st.err_msg must have room for
    // GETANC_ERR_MSG_SIZE bytes in every state.
    auto append = [&n, &st](const char *s) {
        while (*s != '\0' && n + 1 < GETANC_ERR_MSG_SIZE) st.err_msg[n++] = *s++;
    };
    append(op);
    append(": ");
    append(text);
    st.err_msg[n] = '\0';
    // The newest set_err wins, whereas emit_failure and emit_step_failure keep a category already
    // recorded.
    st.last_error = category;
    set_last_message(st, op, clear != nullptr && !clear->empty() ? clear->c_str() : text);
}

}  // namespace

void set_err(Category category, const char *op, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vset_err(category, op, nullptr, fmt, ap);
    va_end(ap);
}

void set_err(Category category, const char *op, const Detail &clear, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vset_err(category, op, &clear, fmt, ap);
    va_end(ap);
}

void set_err(const char *op, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vset_err(Category::Internal, op, nullptr, fmt, ap);
    va_end(ap);
}

// Points into the live state: the next set_err or clear_failure on it changes the text.
const char *err_msg() { return messages().err_msg; }

// Without this between requests, an old category would outlast a later emit_failure, which sets
// its fallback only when none is recorded.
void clear_failure() {
    MessageState &st = messages();
    // Written only where something is set: after a request that succeeded the
    // state stays as it is, unwritten.
    if (st.err_msg[0] != '\0') st.err_msg[0] = '\0';
    if (st.last_error != Category::None) st.last_error = Category::None;
    if (st.last_message[0] != '\0') st.last_message[0] = '\0';
}

// Replaces the last message but leaves err_msg as it was.
void emit_failure(Category fallback, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const Text body(fmt, ap);
    va_end(ap);
    MessageState &st = messages();
    if (st.last_error == Category::None) st.last_error = fallback;
    clear_text(body.c_str(), st.last_message, sizeof st.last_message);
    emit(Severity::Error, "", body.c_str());
}

// Expects the failed step to have called set_err. After set_err("open", "no file"), op "read"
// prints "****ERROR: read: open: no file" between line breaks, and the last message becomes the
// same text without them.
void emit_step_failure(Category fallback, const char *op) {
    MessageState &st = messages();
    if (st.last_error == Category::None) st.last_error = fallback;
    char body[GETANC_ERR_MSG_SIZE + 128];
    std::snprintf(body, sizeof body, "\n****ERROR: %s: %s\n", op, st.err_msg);
    // The step's clear text is its last message, set with ERR_MSG.
    char clear[kLastMessageSize + 128];
    std::snprintf(clear, sizeof clear, "****ERROR: %s: %s", op,
                  st.last_message[0] != '\0' ? st.last_message : st.err_msg);
    // The last message is both source and target here, which is why it was first copied into a
    // buffer of its own.
    clear_text(clear, st.last_message, sizeof st.last_message);
    emit(Severity::Error, "", body, clear);
}

}  // namespace getanc

// ---- The exported calls ------------------------------------------------------

extern "C" void getanc_set_message_handler(getanc_message_handler fn, void *user_data) {
    const getanc::ClassicLock classic;
    getanc::MessageState &st = getanc::default_messages();
    st.handler = fn;
    // A null fn brings back printing to the streams, and no stale user_data stays behind.
    st.user_data = fn != nullptr ? user_data : nullptr;
}

// Installed as the handler, it silences the streams, which a null handler would not; failures are
// still recorded in the state.
extern "C" void getanc_quiet_handler(int severity, const char *text, void *user_data) {
    (void)severity;
    (void)text;
    (void)user_data;
}

extern "C" int getanc_last_error(void) {
    // Reads the default state even when the calling thread is working for a context.
    const getanc::ClassicLock classic;
    return static_cast<int>(getanc::default_messages().last_error);
}

// The text stays where it is until the next classic call fails or succeeds.
extern "C" const char *getanc_last_message(void) {
    const getanc::ClassicLock classic;
    return getanc::default_messages().last_message;
}

// The texts are string literals: valid for the life of the process and not to be freed. A code
// outside the list is answered too, never with null.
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
