// getanc-reader: the process in which the library reads HDF4 and netCDF files
// when isolation is on. Started by the library with the channel on descriptor
// 3 and the shared memory on descriptor 4; not meant to be run by hand.
#include <cstdlib>
#include <cstring>

#include "isolation/isolation.hpp"
#include "isolation/protocol.hpp"

int main(int argc, char **argv) {
    int cpu_seconds = 0;
    for (int k = 1; k + 1 < argc; ++k)
        if (std::strcmp(argv[k], "--cpu-seconds") == 0) cpu_seconds = std::atoi(argv[k + 1]);
    return getanc::files::serve_reader(getanc::files::reader::kChannelFd,
                                       getanc::files::reader::kShmFd, cpu_seconds, nullptr);
}
