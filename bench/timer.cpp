// bench_timer: starts commands directly, round by round, and records the wall
// time and peak memory of each run.
//
//   bench_timer ROUNDS DIR [NAME INPUT WORKDIR ARGC PROGRAM ARG...]...
//
// A round runs every command once, in the order given: PROGRAM (a path; no
// search is made) with its ARGC - 1 arguments, INPUT on standard input,
// /dev/null on standard output and standard error, WORKDIR as its working
// directory and this environment. One round is run first and not recorded,
// so that every file is in the page cache. Then DIR/NAME.ns gets one line a
// round: the nanoseconds from just before posix_spawn until wait4 returns.
// DIR/NAME.kb gets the peak resident set that wait4 reports, in KiB; the
// child shares this program's memory until its exec, so that figure is never
// below this program's own, which is small.
//
// Nothing but the spawn and the wait lies between the two clock readings: no
// shell, no fork of a copy of this program. The exit status is 0, 1 when a
// command cannot be started or exits other than with status 0 (a broken
// program has no time worth judging), and 2 when the arguments are wrong.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Command {
    std::string name;
    std::string input;
    int dir = -1;
    std::vector<char *> argv; // ends in a null pointer, as posix_spawn wants
    std::vector<long long> ns;
    std::vector<long long> kb;
};

int usage()
{
    static_cast<void>(std::fputs("usage: bench_timer ROUNDS DIR "
                                 "[NAME INPUT WORKDIR ARGC PROGRAM ARG...]...\n",
                                 stderr));
    return 2;
}

long long nanoseconds(const timespec &t)
{
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Runs the command once; false, with a message, when it did not start or
// did not exit with status 0.
bool runOnce(Command &c, int null, bool record)
{
    const int in = open(c.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        static_cast<void>(
            std::fprintf(stderr, "bench_timer: %s: %s\n", c.input.c_str(), std::strerror(errno)));
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, null, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, null, STDERR_FILENO);
    // The child starts in this program's working directory, which is the
    // command's for as long as it runs.
    const bool moved = fchdir(c.dir) == 0;

    pid_t pid = -1;
    int status = 0;
    rusage resources{};
    timespec start{};
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int error =
        moved ? posix_spawn(&pid, c.argv[0], &actions, nullptr, c.argv.data(), environ) : errno;
    if (error == 0)
        while (wait4(pid, &status, 0, &resources) < 0 && errno == EINTR) {
        }
    clock_gettime(CLOCK_MONOTONIC, &end);

    posix_spawn_file_actions_destroy(&actions);
    close(in);
    if (error != 0) {
        static_cast<void>(std::fprintf(stderr, "bench_timer: %s: cannot start %s: %s\n",
                                       c.name.c_str(), c.argv[0], std::strerror(error)));
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        static_cast<void>(std::fprintf(stderr, "bench_timer: %s: %s ended with %s %d\n",
                                       c.name.c_str(), c.argv[0],
                                       WIFEXITED(status) ? "status" : "signal",
                                       WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status)));
        return false;
    }
    if (record) {
        c.ns.push_back(nanoseconds(end) - nanoseconds(start));
        c.kb.push_back(resources.ru_maxrss);
    }
    return true;
}

bool save(const std::string &path, const std::vector<long long> &figures)
{
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        static_cast<void>(
            std::fprintf(stderr, "bench_timer: %s: %s\n", path.c_str(), std::strerror(errno)));
        return false;
    }
    bool written = true;
    for (const long long figure : figures)
        written = std::fprintf(f, "%lld\n", figure) > 0 && written;
    return std::fclose(f) == 0 && written;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    char *end = nullptr;
    const long rounds = std::strtol(argv[1], &end, 10);
    if (*end != '\0' || rounds < 1 || rounds > 1000000)
        return usage();
    const std::string dir = argv[2];

    std::vector<Command> commands;
    for (int i = 3; i < argc;) {
        if (argc - i < 5)
            return usage();
        const long count = std::strtol(argv[i + 3], &end, 10);
        if (*end != '\0' || count < 1 || count > argc - i - 4)
            return usage();
        Command c;
        c.name = argv[i];
        c.input = argv[i + 1];
        c.argv.assign(argv + i + 4, argv + i + 4 + count);
        c.argv.push_back(nullptr);
        c.ns.reserve(static_cast<std::size_t>(rounds));
        c.kb.reserve(static_cast<std::size_t>(rounds));
        const int workdir = open(argv[i + 2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (workdir < 0) {
            static_cast<void>(
                std::fprintf(stderr, "bench_timer: %s: %s\n", argv[i + 2], std::strerror(errno)));
            return 2;
        }
        c.dir = workdir;
        commands.push_back(std::move(c));
        i += 4 + static_cast<int>(count);
    }

    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) {
        static_cast<void>(
            std::fprintf(stderr, "bench_timer: /dev/null: %s\n", std::strerror(errno)));
        return 1;
    }
    for (long r = -1; r < rounds; ++r)
        for (Command &c : commands)
            if (!runOnce(c, null, r >= 0))
                return 1;
    const bool saved = std::all_of(commands.begin(), commands.end(), [&dir](const Command &c) {
        return save(dir + "/" + c.name + ".ns", c.ns) && save(dir + "/" + c.name + ".kb", c.kb);
    });
    return saved ? 0 : 1;
}
