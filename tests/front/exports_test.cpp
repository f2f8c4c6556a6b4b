// What the shared library exports, and that its own calls stay its own: the
// dynamic symbols are exactly the names the public header declares, and a
// program that defines a function of the same name (gregor) does not change the
// library's results.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "getanc.h"
#include "test_support.hpp"
#include "writer.hpp"

extern char **environ;

namespace {

// Runs argv[0] (searched on PATH) with no shell; returns its standard output and
// sets *status to its exit status (-1 when it could not run or did not exit).
std::string run(const std::vector<std::string> &args, int *status) {
    *status = -1;
    int fds[2];
    if (pipe(fds) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    if (rc != 0) return out;
    int ws = 0;
    if (waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) *status = WEXITSTATUS(ws);
    return out;
}

// The names the header declares with GETANC_API: functions and ERR_MSG.
std::set<std::string> header_names() {
    std::ifstream in(GETANC_HEADER);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    std::set<std::string> names;
    // A declaration starts a line with GETANC_API; its name is the identifier
    // before the first parenthesis or bracket.
    const std::regex decl(R"((?:^|\n)GETANC_API[^;(\[]*?\b([A-Za-z_][A-Za-z0-9_]*)\s*[\[(])");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), decl); it != std::sregex_iterator(); ++it)
        names.insert((*it)[1]);
    return names;
}

TEST(Exports, DynamicSymbolsAreExactlyTheHeadersNames) {
    const std::set<std::string> declared = header_names();
    // A few that must be there, so that a parse that finds nothing cannot pass.
    for (const char *n : {"get_ancillary", "ERR_MSG", "allocateMemory", "gregor", "getanc_version",
                          "timeint_", "getanc_source_open", "getanc_sample_steps"})
        EXPECT_EQ(declared.count(n), 1u) << n;

    int status = -1;
    const std::string out = run({"nm", "-D", "--defined-only", GETANC_LIBRARY}, &status);
    ASSERT_EQ(status, 0) << out;
    std::set<std::string> exported;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) exported.insert(name);
    }
    EXPECT_EQ(exported, declared);
}

TEST(Exports, VersionOfTheLoadedLibraryIsTheHeaders) {
    EXPECT_STREQ(getanc_version(), GETANC_VERSION_STRING);
    const std::string want = std::to_string(GETANC_VERSION_MAJOR) + "." +
                             std::to_string(GETANC_VERSION_MINOR) + "." +
                             std::to_string(GETANC_VERSION_PATCH);
    EXPECT_EQ(std::string(getanc_version()), want);
    EXPECT_EQ(GETANC_VERSION_NUMBER,
              GETANC_VERSION_MAJOR * 10000 + GETANC_VERSION_MINOR * 100 + GETANC_VERSION_PATCH);
}

TEST(Exports, AProgramsOwnGregorDoesNotReplaceTheLibrarys) {
    testsupport::TempDir dir;
    const std::string path = dir.file("clim.hdf");
    writer::Geometry g;
    g.rows = 3, g.cols = 4, g.lat_step = 1, g.lon_step = 1, g.sw_lat = -1, g.sw_lon = -1;
    // Every month's grid is flat at 900 + month: the value names the month used.
    writer::write_hdf(path, writer::climatology_file(g, {GETANC_PRESS}, [](int, int month, int32_t, int32_t) {
                          return 900.0f + static_cast<float>(month);
                      }));
    int status = -1;
    const std::string out = run({GETANC_OWN_GREGOR, path}, &status);
    ASSERT_EQ(status, 0) << out;
    int own_month = 0, rc = -9, flag = -9;
    float value = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "%d %d %f %d", &own_month, &rc, &value, &flag), 4) << out;
    EXPECT_EQ(own_month, 1);  // the program's own gregor: January
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(value, 907.0f);  // the library's: July
    EXPECT_EQ(flag, 0);
}

}  // namespace
