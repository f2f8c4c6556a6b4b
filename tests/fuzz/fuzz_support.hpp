// Shared by the fuzz targets: every input is written to a file of its own in a
// private temporary folder, since the readers take paths. Names are never
// reused, so that the library's caches of names (file times, grid slots) never
// answer from an earlier input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace fuzzsupport {

class InputFile {
public:
    InputFile(const uint8_t *data, std::size_t size, const char *suffix = ".hdf") {
        static std::string dir = make_dir();
        static unsigned long counter = 0;
        path_ = dir + "/in" + std::to_string(counter++) + suffix;
        if (FILE *f = std::fopen(path_.c_str(), "wb")) {
            if (size > 0) std::fwrite(data, 1, size, f);
            std::fclose(f);
        } else {
            std::abort();
        }
    }
    ~InputFile() { ::unlink(path_.c_str()); }
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    const char *path() const { return path_.c_str(); }

private:
    static std::string make_dir() {
        const char *tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                           "/getanc-fuzz-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        static std::string remove_at_exit;
        remove_at_exit = tmpl;
        std::atexit([] { ::rmdir(remove_at_exit.c_str()); });
        return tmpl;
    }

    std::string path_;
};

}  // namespace fuzzsupport
