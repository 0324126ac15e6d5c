// What the machine here allows a run, and what a run is given: its
// environment and a directory of files.
#include "harness_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// The whole project is built with AddressSanitizer or without it.
#if defined(__SANITIZE_ADDRESS__)
#define HARNESS_ASAN
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HARNESS_ASAN
#endif
#endif

namespace harness {

using namespace detail;

// Gives the reason this invocation can't be made here. The terminal is looked at first, so its
// reason wins where the flags would be refused too.
std::string cannotRunHere(const Invocation &invocation)
{
    const Input &input = invocation.input;
    const Output &output = invocation.output;
    const bool terminal = input.source == Source::terminal || input.source == Source::typing ||
                          output.out == Sink::terminal || output.err == Sink::terminal ||
                          (output.merged && output.onTerminal);
    // noTerminal opens a real pseudo-terminal at each call, so it is asked only when an input or
    // output needs one; an empty answer means that one could be had.
    if (std::string why = terminal ? noTerminal() : ""; !why.empty())
        return why;
    return refusedFlags(invocation);
}

std::vector<std::string> builds(const std::string &asBuilt, const std::string &sharedCopy)
{
    std::vector<std::string> all = {asBuilt};
    if (!sharedCopy.empty())
        all.push_back(sharedCopy);
    return all;
}

std::string noRealTime()
{
    // The policy is tried in a child, which ends at once, so that the harness itself never runs as
    // a real-time process.
    const pid_t pid = fork();
    if (pid == -1)
        fail("fork");
    if (pid == 0) {
        const sched_param priority{1};
        // _exit leaves out the exit handlers and the flushing of buffers that the child copied
        // from its parent at the fork.
        _exit(sched_setscheduler(0, SCHED_FIFO, &priority) == 0 ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == -1)
        if (errno != EINTR)
            fail("waitpid");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0
               ? ""
               : "a process here may not take the real-time policy SCHED_FIFO";
}

namespace {

// Whether a mapping of 1 GiB fails in a child limited to 16 MiB. Inaccessible
// pages count against the address space but commit no memory, and writable
// ones that are not reserved count against the data limit without committing
// it either; so without the limit the mapping succeeds on any machine.
bool limitHolds(Resource resource, int protection)
{
    const pid_t pid = fork();
    if (pid == -1)
        fail("fork");
    if (pid == 0) {
        constexpr rlim_t small = rlim_t{16} << 20;
        // The hard limit is lowered along with the soft one, and an unprivileged process can't
        // raise it again: another reason for the child.
        const rlimit limit{small, small};
        if (setrlimit(resource, &limit) == -1)
            _exit(2);
        constexpr std::size_t large = std::size_t{1} << 30;
        constexpr int unreserved = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
        // cppcheck-suppress invalidFunctionArg ; an anonymous mapping has no file
        void *mapped = mmap(nullptr, large, protection, unreserved, -1, 0);
        // The sense is turned round: 0 says that the mapping failed, so the limit holds. A 1 for a
        // mapping that succeeded, a 2 for a limit that could not be set and a death by signal all
        // count as not holding.
        _exit(mapped == MAP_FAILED ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == -1)
        if (errno != EINTR)
            fail("waitpid");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

std::string noTerminal()
{
    int ours = -1;
    int peer = -1;
    // On failure errno still belongs to the step named, so the message is built before the
    // descriptors are closed, which could change it.
    const char *step = rawTerminal(ours, peer);
    std::string why;
    if (step != nullptr)
        why = std::string("no raw pseudo-terminal here, as under an emulator (") + step + ": " +
              std::strerror(errno) + ")";
    closeFd(ours);
    closeFd(peer);
    return why;
}

std::string interpreterOf(const std::string &program)
{
    // The child's copy of `exec` closes when its exec succeeds: from then on
    // /proc/PID/exe names what the kernel runs, while the program waits for
    // input. An emulator that runs this test too shows its own
    // /proc/self/exe as the program's, but not another process's.
    int input[2];
    int exec[2];
    makePipe(input);
    makePipe(exec);
    // execve takes pointers to writable characters, hence a copy of the name.
    std::string name = program;
    std::vector<char *> argv = {name.data(), nullptr};
    const pid_t pid = fork();
    if (pid == -1)
        fail("fork");
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (dup2(input[0], 0) == -1 || dup2(null, 1) == -1 || dup2(null, 2) == -1)
            _exit(127);
        execve(name.c_str(), argv.data(), environ);
        _exit(127);
    }
    closeFd(input[0]);
    // The parent's write end has to go before the read below, which would otherwise never see the
    // end of the pipe.
    closeFd(exec[1]);
    char byte = 0;
    // No one writes to this pipe, so the read ends with 0 bytes, either when the exec succeeds or
    // when the child exits with 127; only a signal makes it start again.
    while (read(exec[0], &byte, 1) == -1 && errno == EINTR) {
    }
    // This has to come before the kill and the wait, since /proc/PID/exe can't be followed once
    // the process has gone.
    std::string emulator = runningInstead(pid, program);
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    // Held open until now, so that a program reading its input waited instead of meeting the end
    // of it and exiting too early to be looked at.
    closeFd(input[1]);
    closeFd(exec[0]);
    return emulator;
}

bool addressSpaceLimitHolds()
{
    // Tried once, at the first call; later calls return the kept answer without another fork.
    static const bool holds = limitHolds(RLIMIT_AS, PROT_NONE);
    return holds;
}

bool dataLimitHolds()
{
    static const bool holds = limitHolds(RLIMIT_DATA, PROT_READ | PROT_WRITE);
    return holds;
}

bool fixAddressLayout()
{
    // The argument 0xffffffff asks for the current persona without changing it. The flag added to
    // it acts at the next exec and is inherited, so it is the programs started afterwards that get
    // a fixed layout, not the memory already mapped here.
    const int persona = personality(0xffffffff);
    return persona != -1 &&
           personality(static_cast<unsigned long>(persona) | ADDR_NO_RANDOMIZE) != -1;
}

std::vector<std::string> environmentWith(const std::vector<std::string> &extra)
{
    std::vector<std::string> result;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // The name keeps its "=", so that an extra "HOME=/x" replaces "HOME=/root" but leaves
        // "HOMEDIR=/y" alone.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string &x) {
            return x.compare(0, name.size(), name) == 0;
        });
        if (!replaced)
            result.push_back(entry);
    }
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

void unset(std::vector<std::string> &env, const std::string &name)
{
    const std::string entry = name + "=";
    // Removes each entry of that name, should there be several; a match counts only at the start
    // of an entry, not inside a value.
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string &e) { return e.rfind(entry, 0) == 0; }),
              env.end());
}

std::vector<std::string> environmentFor(const std::string &shell,
                                        const std::vector<std::string> &extra)
{
#ifdef HARNESS_ASAN
    if (std::filesystem::path(shell).filename() == "zsh") {
        const char *options = std::getenv("ASAN_OPTIONS");
        std::vector<std::string> unchecked = extra;
        // An option given later wins, so leak checking goes off while the rest stays:
        // "verbosity=1" becomes "ASAN_OPTIONS=verbosity=1:detect_leaks=0". environmentWith then
        // drops the inherited entry in favour of this one.
        unchecked.push_back("ASAN_OPTIONS=" + std::string(options != nullptr ? options : "") +
                            ":detect_leaks=0");
        return environmentWith(unchecked);
    }
#else
    static_cast<void>(shell);
#endif
    return environmentWith(extra);
}

// Null means that a run under this limit tells something; otherwise the text says why not. The
// texts are literals, so the caller frees nothing.
const char *noMemoryLimit(Resource limit)
{
#ifdef HARNESS_ASAN
    static_cast<void>(limit);
    return "AddressSanitizer reserves more memory than such a limit allows";
#else
    // Any resource but RLIMIT_DATA is answered for as the address space.
    if (limit == RLIMIT_DATA)
        return dataLimitHolds()
                   ? nullptr
                   : "RLIMIT_DATA is accepted here but not enforced, as under an emulator";
    return addressSpaceLimitHolds()
               ? nullptr
               : "RLIMIT_AS is accepted here but not enforced, as under an emulator";
#endif
}

Fixture::Fixture()
{
    std::string name = (std::filesystem::temp_directory_path() / "harness-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's, so root is taken from `name` only
    // afterwards.
    if (mkdtemp(name.data()) == nullptr)
        fail("mkdtemp");
    root = name;
    // mkdtemp makes the directory 0700; this lets other users enter and list it too.
    std::filesystem::permissions(root, std::filesystem::perms(0755));
}

// The walk yields a directory before it opens it, so a locked one has its owner's rights back by
// the time the walk goes down into it.
Fixture::~Fixture()
{
    // A test may have locked a directory; give it back to be removed.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_directory())
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add);
    std::filesystem::remove_all(root);
}

std::filesystem::path Fixture::dir(const std::string &name) const
{
    // Makes missing parents as well, and accepts a directory that is already there.
    std::filesystem::create_directories(root / name);
    return root / name;
}

std::filesystem::path Fixture::file(const std::string &name, const std::string &content,
                                    int mode) const
{
    // The stream is a temporary, closed at the end of this statement, so the content is written
    // out before the mode changes. The directory has to exist already; an existing file is
    // overwritten.
    std::ofstream(root / name, std::ios::binary) << content;
    // Set last, so that a mode without write permission, such as 0444, doesn't hinder the writing,
    // and set outright, so that the umask has no say in it.
    std::filesystem::permissions(root / name, std::filesystem::perms(mode));
    return root / name;
}

} // namespace harness
