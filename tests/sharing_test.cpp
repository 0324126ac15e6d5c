// Programs that share one open file at once, as parallel jobs share a log or
// a script's input: a file open for direct I/O, whose flag a program may set
// aside only for one write and never for a read. Every run must be judged,
// every prompt, warning and echo must reach the shared output, and however a
// run ends, the open file's flags must be left as they were given. The
// harness gives each run open files of its own, so the runs here are started
// straight on the shared descriptors.
#include "harness.hpp"
#include "texts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ; // NOLINT(readability-redundant-declaration): POSIX's, for posix_spawn

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

const std::string dotWardenOutput = texts::dotWardenPrompt + std::string(texts::warning);

// Starts the program with the three descriptors as its standard streams.
pid_t spawnOn(const std::string &program, int in, int out, int err)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    char *const argv[] = {const_cast<char *>(program.c_str()), nullptr};
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

int statusOf(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return status;
}

// A file of the fixture open with `flags`, O_DIRECT among them; -1 where the
// file system refuses direct I/O.
int openDirect(const harness::Fixture &fx, const std::string &name, const std::string &content,
               int flags)
{
    const auto path = fx.file(name, content);
    return open(path.c_str(), flags | O_DIRECT | O_CLOEXEC);
}

std::string contentOf(const std::filesystem::path &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string all;
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t got = pread(fd, buffer, sizeof buffer, at);
        if (got <= 0) {
            close(fd);
            return all;
        }
        all.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

// Whether `all` is `count` copies of each of `texts`, interleaved: each
// program writes its texts in order, one write each, and the kernel keeps
// each write whole.
bool interleaves(std::string all, const std::vector<std::string> &texts, int count)
{
    std::vector<int> left(texts.size(), count);
    while (!all.empty()) {
        std::size_t i = 0;
        while (i < texts.size() && (left[i] == 0 || all.rfind(texts[i], 0) != 0))
            ++i;
        if (i == texts.size())
            return false;
        all.erase(0, texts[i].size());
        --left[i];
    }
    return std::all_of(left.begin(), left.end(), [](int n) { return n == 0; });
}

struct Program {
    std::string name;
    std::string path;
    std::string input;              // for each run
    std::vector<std::string> texts; // what each run writes, in order
};

std::vector<Program> programs()
{
    std::vector<Program> all;
    const auto add = [&all](const std::vector<std::string> &builds, const Program &program) {
        std::transform(builds.begin(), builds.end(), std::back_inserter(all),
                       [&program](const std::string &path) {
                           Program build = program;
                           build.path = path;
                           return build;
                       });
    };
    add(harness::builds(DOTWARDEN, SHARED_DOTWARDEN),
        {"DotWarden", "", "../x\n", {texts::dotWardenPrompt, texts::warning}});
    add(harness::builds(WORDECHO, SHARED_WORDECHO),
        {"WordEcho", "", "hello\n", {texts::wordEchoPrompt, "hello"}});
    return all;
}

// Two and four runs at once, each with its own input, both of their outputs
// into one file open for direct I/O, with O_APPEND and without: a write that
// finds the flag set aside by another, or set back in the moment of its own
// write, must still go out, and the flag must be back once they have ended.
TEST(SharedDirectOutput, LosesNoText)
{
    const harness::Fixture fx;
    for (const Program &program : programs())
        for (const int append : {0, O_APPEND})
            for (const int runs : {2, 4}) {
                const std::string row = program.name + " " + program.path + ", " +
                                        std::to_string(runs) + " at once" +
                                        (append != 0 ? ", O_APPEND" : "");
                int wrong = 0;
                constexpr int rounds = 150;
                for (int round = 0; round < rounds; ++round) {
                    const int out = openDirect(fx, "out", "", O_WRONLY | O_TRUNC | append);
                    if (out == -1)
                        GTEST_SKIP() << "the file system refuses direct I/O here";
                    const int given = fcntl(out, F_GETFL);
                    std::vector<pid_t> pids;
                    std::vector<int> inputs;
                    for (int i = 0; i < runs; ++i) {
                        inputs.push_back(
                            open(fx.file("in" + std::to_string(i), program.input).c_str(),
                                 O_RDONLY | O_CLOEXEC));
                        pids.push_back(spawnOn(program.path, inputs.back(), out, out));
                    }
                    bool exited = true;
                    for (const pid_t pid : pids) {
                        const int status = statusOf(pid);
                        exited =
                            exited && pid != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
                    }
                    for (const int in : inputs)
                        close(in);
                    const std::string all = contentOf(fx.root / "out");
                    const bool right = exited && interleaves(all, program.texts, runs) &&
                                       fcntl(out, F_GETFL) == given;
                    if (!right && wrong++ == 0)
                        ADD_FAILURE()
                            << row << ": round " << round << " left " << harness::escape(all)
                            << ", flags " << fcntl(out, F_GETFL) << " (given " << given << ")";
                    close(out);
                }
                EXPECT_EQ(wrong, 0)
                    << row << ": " << wrong << " of " << rounds << " rounds went wrong";
            }
}

// Two and four runs at once on one input open for direct I/O, left in the
// middle of a block by an earlier reader, that holds a long word of full
// stops: whichever part of it each run reads, it must warn, or echo the
// first 55 of them, and the input's flags must stay as given.
TEST(SharedDirectInput, JudgesEveryRun)
{
    const harness::Fixture fx;
    const std::string stops(1 << 20, '.');
    for (const Program &program : programs())
        for (const int runs : {2, 4}) {
            const std::string row =
                program.name + " " + program.path + ", " + std::to_string(runs) + " at once";
            const bool echoes = program.name == "WordEcho";
            const std::string expected =
                echoes ? texts::wordEchoPrompt + stops.substr(0, 55) : dotWardenOutput;
            int wrong = 0;
            constexpr int rounds = 250;
            for (int round = 0; round < rounds; ++round) {
                const int in = openDirect(fx, "in", "../" + stops, O_RDONLY);
                if (in == -1)
                    GTEST_SKIP() << "the file system refuses direct I/O here";
                const int given = fcntl(in, F_GETFL);
                lseek(in, 3, SEEK_SET);
                std::vector<pid_t> pids;
                std::vector<int> outputs;
                for (int i = 0; i < runs; ++i) {
                    const auto path = fx.file("out" + std::to_string(i), "");
                    outputs.push_back(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
                    pids.push_back(spawnOn(program.path, in, outputs.back(), outputs.back()));
                }
                std::string failures;
                for (int i = 0; i < runs; ++i) {
                    const int status = statusOf(pids[static_cast<std::size_t>(i)]);
                    const int out = outputs[static_cast<std::size_t>(i)];
                    close(out);
                    const std::string written = contentOf(fx.root / ("out" + std::to_string(i)));
                    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || written != expected)
                        failures +=
                            " run " + std::to_string(i) + " left " + harness::escape(written) + ";";
                }
                if (fcntl(in, F_GETFL) != given)
                    failures += " the input's flags changed;";
                close(in);
                if (!failures.empty() && wrong++ == 0)
                    ADD_FAILURE() << row << ": round " << round << ":" << failures;
            }
            EXPECT_EQ(wrong, 0) << row << ": " << wrong << " of " << rounds << " rounds went wrong";
        }
}

// Runs killed at moments spread over their first 5 ms while they read an input open for direct
// I/O from the middle of a block, a long word of zero bytes for DotWarden
// and of blanks before the word for WordEcho, so that they read for as long
// as they run: the input's flags must be as given after each.
TEST(KilledWhileReading, LeavesTheFlagsAsGiven)
{
    const harness::Fixture fx;
    for (const Program &program : programs()) {
        const bool echoes = program.name == "WordEcho";
        const std::string body(64 << 20, echoes ? ' ' : '\0');
        const int in = openDirect(fx, "in", "../" + body, O_RDONLY);
        if (in == -1)
            GTEST_SKIP() << "the file system refuses direct I/O here";
        const int given = fcntl(in, F_GETFL);
        const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
        int changed = 0;
        constexpr int runs = 200;
        for (int run = 0; run < runs; ++run) {
            lseek(in, 3, SEEK_SET);
            const pid_t pid = spawnOn(program.path, in, sink, sink);
            ASSERT_NE(pid, -1) << program.path;
            std::this_thread::sleep_for(std::chrono::microseconds(run * 5000 / runs));
            kill(pid, SIGKILL);
            statusOf(pid);
            if (fcntl(in, F_GETFL) != given) {
                ++changed;
                fcntl(in, F_SETFL, given);
            }
        }
        close(sink);
        close(in);
        EXPECT_EQ(changed, 0) << program.name << " " << program.path << ": " << changed << " of "
                              << runs << " runs killed while reading left the flags changed";
    }
}

} // namespace
