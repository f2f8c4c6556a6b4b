// Fixed-size file-name fields (255 bytes, terminating NUL included) and the one
// checked copy into them.
#pragma once

#include <cstddef>
#include <cstring>

#include "getanc.h"

namespace getanc {

inline constexpr std::size_t kNameField = GETANC_NAME_FIELD;

// True when a name is null or has no characters: no file.
inline bool is_empty_name(const char *name) { return name == nullptr || name[0] == '\0'; }

// True when name (non-null) fits a name field with its NUL.
inline bool fits_name_field(const char *name) {
    return std::memchr(name, '\0', kNameField) != nullptr;
}

// Copies name into a field of kNameField bytes; refuses (false, field untouched)
// a name that does not fit. Never truncates.
inline bool copy_name(char *field, const char *name) {
    const void *end = std::memchr(name, '\0', kNameField);
    if (end == nullptr) return false;
    std::size_t n = static_cast<const char *>(end) - name;
    std::memmove(field, name, n + 1);
    return true;
}

}  // namespace getanc
