// The child, from fork to exec.
#include "harness_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace harness::detail {

namespace {

// The array exec wants: one pointer into each string, then the null that ends it. The pointers
// stay good only while the vector of strings is neither changed nor destroyed.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> result;
    result.reserve(strings.size() + 1);
    std::transform(strings.begin(), strings.end(), std::back_inserter(result),
                   [](std::string &s) { return s.data(); });
    result.push_back(nullptr);
    return result;
}

} // namespace

// Fills `command` for `becomeProgram`. An `env` that is given replaces the whole environment, even
// when it is empty; without one, this process's own is copied.
void prepare(const Invocation &invocation, Command &command)
{
    command.argvStrings = {invocation.argv0.empty() ? invocation.program : invocation.argv0};
    command.argvStrings.insert(command.argvStrings.end(), invocation.args.begin(),
                               invocation.args.end());
    if (invocation.env)
        command.envStrings = *invocation.env;
    else
        for (char **e = environ; *e != nullptr; ++e)
            command.envStrings.emplace_back(*e);
    // Taken only once both lists of strings are complete, since another insertion could move the
    // strings and leave these pointers dangling.
    command.argv = pointers(command.argvStrings);
    command.envp = pointers(command.envStrings);
    if (const auto &user = invocation.process.user) {
        passwd entry{};
        passwd *found = nullptr;
        char buffer[4096];
        // A user without an entry is no error to `getpwuid_r`: it returns 0 and leaves `found`
        // null. Either way the group falls back to the user's number, so user 1234 without an
        // entry gets group 1234.
        if (getpwuid_r(*user, &entry, buffer, sizeof buffer, &found) != 0)
            found = nullptr;
        command.gid = found != nullptr ? found->pw_gid : static_cast<gid_t>(*user);
    }
}

namespace {

// Only async-signal-safe calls from here on: this runs between fork and exec.
[[noreturn]] void childFails(const char *what)
{
    const char *reason = std::strerror(errno);
    // A message that cannot be written is lost: there is no one else to tell.
    for (const char *part : {"harness: ", what, ": ", reason, "\n"})
        if (write(2, part, std::strlen(part)) == -1)
            break;
    // `_exit` runs no exit handlers and flushes no stdio buffers, which here are copies of the
    // parent's. `neverStarted` looks for this 127.
    _exit(127);
}

void placeAt(int fd, int target)
{
    if (fd == -1) {
        close(target);
    } else if (fd == target) {
        // `dup2` onto the same descriptor does nothing and would leave close-on-exec set, so the
        // stream would vanish at exec.
        if (fcntl(fd, F_SETFD, 0) == -1)
            childFails("fcntl");
    } else if (dup2(fd, target) == -1) {
        childFails("dup2");
    }
}

} // namespace

// Becomes the program: its streams are `streams` (0, 1 and 2; -1 closes
// one), in a clean signal state, whatever the test runner was started with.
[[noreturn]] void becomeProgram(const Invocation &invocation, const int (&streams)[3],
                                const Command &command)
{
    const Process &process = invocation.process;
    if (process.leadsSession ? setsid() == -1 : process.ownGroup && setpgid(0, 0) == -1)
        childFails("a process group of its own");
    if (process.realTime) {
        const sched_param priority{1};
        if (sched_setscheduler(0, SCHED_FIFO, &priority) == -1)
            childFails("sched_setscheduler");
    }
    // Ignored signals stay ignored across exec, so they are reset here. SIGKILL and SIGSTOP refuse
    // any change, hence the dropped result.
    for (int sig = 1; sig < NSIG; ++sig)
        static_cast<void>(std::signal(sig, SIG_DFL));
    for (const int sig : process.ignoring)
        static_cast<void>(std::signal(sig, SIG_IGN));
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Targets are filled in ascending order, so a later stream must not be given as a lower
    // target's number, which by then has been replaced.
    for (int fd = 0; fd <= 2; ++fd)
        placeAt(streams[fd], fd);
    // Needs both the session made above and the terminal already in place as descriptor 0.
    if (process.leadsSession && ioctl(0, TIOCSCTTY, 0) == -1)
        childFails("a controlling terminal");
    for (const auto &[resource, value] : invocation.limits) {
        const rlimit limit{value, value};
        if (setrlimit(resource, &limit) == -1)
            childFails("setrlimit");
    }
    // The user goes last, because without root's rights the groups could no longer be changed;
    // limits and scheduling come earlier for the same reason.
    if (const auto &user = process.user)
        if (setgroups(0, nullptr) == -1 || setgid(command.gid) == -1 || setuid(*user) == -1)
            childFails("dropping privileges");
    if (!invocation.cwd.empty() && chdir(invocation.cwd.c_str()) == -1)
        childFails("chdir");
    execve(invocation.program.c_str(), command.argv.data(), command.envp.data());
    childFails("execve");
}

} // namespace harness::detail
