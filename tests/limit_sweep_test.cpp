// DotWarden and WordEcho under every resource limit Linux has, each at 0, 1
// and powers of two: wherever a plain C++ stream program built and linked
// the same way starts and judges, the program is right on every input and
// waits at the cost of a blocking read; where that floor cannot start, the
// program either is right or never started, as its page says.
#include "harness.hpp"
#include "spin.hpp"
#include "sweep_programs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

using sweep::expectedFor;
using sweep::Program;

// A resource, and the highest power of two at which it is swept; every
// value above that takes the same course, for the reason given.
struct Limit {
    const char *name; // cppcheck-suppress unusedStructMember ; names the rows
    harness::Resource resource;
    int highestPower;
};

const std::vector<Limit> limits = {
    // Bytes of address space. The shared floor, the largest, starts under
    // 8 MiB, and nothing maps memory once main runs; 64 MiB leaves room for
    // a C library or loader that maps several times as much.
    {"AS", RLIMIT_AS, 26},
    // Bytes of a core file: only a program killed by a signal that dumps
    // core meets it, and none is, wherever the floor starts.
    {"CORE", RLIMIT_CORE, 0},
    // Seconds of processor time. Under 0 the kernel kills any process at
    // the first clock tick it runs through, so the floor and the program
    // alike may be cut short anywhere. A run takes milliseconds, so from 1
    // second on only a wait that spins meets it.
    {"CPU", RLIMIT_CPU, 1},
    // Bytes of data: writable private memory, the break and the writable
    // part of the file. The floors start under some 256 KiB, and nothing
    // is allocated once main runs; 16 MiB is far past any start.
    {"DATA", RLIMIT_DATA, 24},
    // Bytes of a file written. Only the rows that write to regular files
    // meet it, and no stream takes more than 69 bytes (WordEcho's prompt
    // and a word of 55).
    {"FSIZE", RLIMIT_FSIZE, 7},
    // File locks: Linux has not enforced it since 2.4.25, and nothing here
    // takes a lock.
    {"LOCKS", RLIMIT_LOCKS, 0},
    // Bytes of locked memory: nothing here locks any.
    {"MEMLOCK", RLIMIT_MEMLOCK, 0},
    // Bytes of POSIX message queues: nothing here opens one.
    {"MSGQUEUE", RLIMIT_MSGQUEUE, 0},
    // The ceiling of a raised priority, 20 minus the limit, up to 40: only a
    // process that raises its own priority meets it, and none does.
    {"NICE", RLIMIT_NICE, 6},
    // Open descriptors, as a bound on the next one: the dynamic loader opens
    // each library as descriptor 3, closed before the next, and poll needs
    // room for its one descriptor. Nothing else opens any.
    {"NOFILE", RLIMIT_NOFILE, 4},
    // Processes of the user: nothing here forks, and exec checks it only
    // after a change of user.
    {"NPROC", RLIMIT_NPROC, 0},
    // Resident bytes: Linux has not enforced it since 2.4.30.
    {"RSS", RLIMIT_RSS, 0},
    // The ceiling of a real-time priority: nothing here asks for one.
    {"RTPRIO", RLIMIT_RTPRIO, 0},
    // Microseconds that a real-time process may run without blocking:
    // nothing here runs under a real-time policy.
    {"RTTIME", RLIMIT_RTTIME, 0},
    // Signals queued: none is sent here.
    {"SIGPENDING", RLIMIT_SIGPENDING, 0},
    // Bytes of stack. The static floors start under no stack beyond the
    // pages that the kernel fills at exec, the shared ones under 8 KiB, and
    // the programs need no more; from 1 MiB on, nothing here grows it.
    {"STACK", RLIMIT_STACK, 20},
};

// The program and its floor, as built or as the shared copies.
struct Build {
    const char *name; // cppcheck-suppress unusedStructMember ; names the rows
    std::string program;
    std::string floor;
};

struct Row {
    std::string name;
    Limit limit;
    rlim_t value;
    Program program;
    Build build;
};

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

// Each program as built, and its copy linked with the shared runtimes where
// the programs themselves are static.
std::vector<std::pair<Program, std::vector<Build>>> builds()
{
    const bool copies = !std::string(SHARED_DOTWARDEN).empty();
    const char *const asBuilt = copies ? "static" : "shared";
    std::vector<std::pair<Program, std::vector<Build>>> all = {
        {sweep::dotWarden, {{asBuilt, DOTWARDEN, DOTWARDEN_FLOOR}}},
        {sweep::wordEcho, {{asBuilt, WORDECHO, WORDECHO_FLOOR}}},
    };
    if (copies) {
        all[0].second.push_back({"shared", SHARED_DOTWARDEN, SHARED_DOTWARDEN_FLOOR});
        all[1].second.push_back({"shared", SHARED_WORDECHO, SHARED_WORDECHO_FLOOR});
    }
    return all;
}

std::vector<Row> rows()
{
    std::vector<Row> all;
    for (const auto &[program, programBuilds] : builds())
        for (const Build &build : programBuilds)
            for (const Limit &limit : limits)
                for (int power = -1; power <= limit.highestPower; ++power) {
                    const rlim_t value = power < 0 ? 0 : rlim_t{1} << power;
                    all.push_back({std::string(limit.name) + " " + std::to_string(value) + " " +
                                       program.name + " " + build.name,
                                   limit, value, program, build});
                }
    return all;
}

// The runs are short: a pause is long enough to tell a wait that spins
// through it from one that sleeps, where a run costs little; where it costs
// more, the wait is longer, as spin::pauseFor says.
constexpr auto pause = 100ms;

// One way to feed the program and take what it writes. A waiting input is
// judged against the run of "at once", the same bytes with nothing to wait
// for, whose processor time is what a blocking read costs: what the wait
// costs beyond it must stay under half of what a spin through the same wait
// costs here, as spin::Bound measures it beside the run.
struct Input {
    const char *name;
    std::function<void(harness::Invocation &)> set;
    bool waits;
};

const std::string longWord = harness::repeat("a./", 50000) + "../x\n";

const std::vector<Input> inputs = {
    {"a marker", [](harness::Invocation &i) { i.input.bytes = "../x\n"; }, false},
    {"a long word", [](harness::Invocation &i) { i.input.bytes = longWord; }, false},
    {"at once",
     [](harness::Invocation &i) {
         i.input.source = harness::Source::nonBlockingPipe;
         i.input.bytes = "abc../x\n";
     },
     false},
    {"a pause on a non-blocking pipe",
     [](harness::Invocation &i) {
         i.input.source = harness::Source::nonBlockingPipe;
         i.input.bytes = "abc.";
         i.input.late = "./x\n";
     },
     true},
    {"a full non-blocking output",
     [](harness::Invocation &i) {
         i.input.source = harness::Source::nonBlockingPipe;
         i.input.bytes = "abc../x\n";
         i.output.out = i.output.err = harness::Sink::fullNonBlocking;
     },
     true},
    {"regular files as output",
     [](harness::Invocation &i) {
         i.input.bytes = "../x\n";
         i.output.out = i.output.err = harness::Sink::file;
     },
     false},
};

// Whether this process may give its children the value: above its own hard
// limit only with privilege, which a child tries.
bool mayGive(harness::Resource resource, rlim_t value)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit limit{value, value};
        _exit(setrlimit(resource, &limit) == 0 ? 0 : 1);
    }
    int status = 0;
    return pid != -1 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Whether the run was cut short by a limit of no processor time at all,
// which Linux enforces at the first clock tick that the process runs
// through, wherever in the run that falls: killed by SIGKILL, the hard
// limit's signal, with what it had written by then.
bool killedAtOnce(const Row &row, const harness::Outcome &outcome,
                  const harness::Expected &expected)
{
    const auto prefix = [](const std::string &actual, const std::string &whole) {
        return whole.compare(0, actual.size(), actual) == 0;
    };
    return row.limit.resource == RLIMIT_CPU && row.value == 0 && !outcome.timedOut &&
           WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGKILL &&
           prefix(outcome.out, expected.out) && prefix(outcome.err, expected.err);
}

// Why no limit can be relied on here, or null.
const char *noLimits()
{
#ifdef CONSOLETRIO_SANITIZE
    return "the sanitizers' runtime reserves more memory and stack than such limits allow";
#else
    if (!harness::addressSpaceLimitHolds())
        return "a limit on memory is accepted here but not enforced, as under an emulator: "
               "qemu-user enforces neither memory nor stack limits on its guest, and a limit "
               "on open files limits qemu itself";
    if (!harness::fixAddressLayout())
        return "address randomisation cannot be turned off, and the stack a program starts "
               "with would differ from run to run";
    return nullptr;
#endif
}

// The program and its floor as links of the same length in one directory,
// run with no environment: the kernel puts the path and the environment on
// the stack, where the two need the same room to a page, so the same bytes
// must be there for both.
struct Pair {
    harness::Fixture fx;
    harness::Invocation program;
    harness::Invocation floor;

    Pair(const Build &build, harness::Resource resource, rlim_t value)
    {
        std::filesystem::create_symlink(build.program, fx.root / "p");
        std::filesystem::create_symlink(build.floor, fx.root / "f");
        program.program = (fx.root / "p").string();
        program.env = std::vector<std::string>{};
        program.limits[resource] = value;
        program.pause = pause;
        floor = program;
        floor.program = (fx.root / "f").string();
        floor.input.bytes = "../x\n";
    }
};

class LimitSweep : public testing::TestWithParam<Row> {};

TEST_P(LimitSweep, IsRightWhereTheFloorStarts)
{
    const Row &row = GetParam();
    if (const char *why = noLimits())
        GTEST_SKIP() << why;
    if (!mayGive(row.limit.resource, row.value))
        GTEST_SKIP() << "the limit is above this process's own hard limit, which only a "
                        "privileged process may raise";
    const Pair pair(row.build, row.limit.resource, row.value);
    const harness::Outcome floor = harness::run(pair.floor);
    const bool floorJudges =
        harness::matches(floor, expectedFor(row.program, pair.floor.input.bytes), pair.floor);

    std::chrono::microseconds atOnce{};
    for (const Input &input : inputs) {
        harness::Invocation inv = harness::with(pair.program, input.set);
        if (input.waits)
            inv.pause = spin::pauseFor(atOnce, pause);
        harness::Expected expected = expectedFor(row.program, inv.input.bytes + inv.input.late);
        if (row.limit.resource == RLIMIT_FSIZE && inv.output.out == harness::Sink::file) {
            // At most 2 to the 7th bytes: the FSIZE row says why.
            const auto cut = static_cast<std::size_t>(row.value);
            expected.out = expected.out.substr(0, cut);
            expected.err = expected.err.substr(0, cut);
        }
        // A waiting input runs beside the spinning probe, which runs
        // without the row's limit: that changes nothing of what a spin costs,
        // and might keep the probe from starting.
        harness::Invocation spinner = inv;
        spinner.program = spin::probe();
        spinner.limits.clear();
        spin::Bound bound(spinner);
        const auto [outcome, held] = bound.firstOf(
            input.waits && floorJudges, [&] { return harness::run(inv); },
            [&](const harness::Outcome &run) { return harness::processorTime(run) - atOnce; });
        if (killedAtOnce(row, outcome, expected))
            continue;
        const auto right = harness::matches(outcome, expected, inv);
        if (std::string(input.name) == "at once")
            atOnce = harness::processorTime(outcome);
        if (!floorJudges) {
            EXPECT_TRUE(right || harness::neverStarted(outcome))
                << input.name << ", where the floor leaves " << harness::describeStatus(floor)
                << ": neither right nor a run that never started:" << right.message();
            continue;
        }
        EXPECT_TRUE(right) << input.name << ", where the floor starts and judges";
        EXPECT_TRUE(held) << input.name << ", beyond " << atOnce.count()
                          << " microseconds with nothing to wait for";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, LimitSweep, testing::ValuesIn(rows()), harness::CaseName{});

// The lowest limits at which each program and its floor start and judge,
// to a page (a descriptor for NOFILE): the program's must be no higher.
struct Lowest {
    std::string name;
    const char *limit;
    harness::Resource resource;
    rlim_t step;
    Program program;
    Build build;
};

void PrintTo(const Lowest &row, std::ostream *os)
{
    *os << row.name;
}

std::vector<Lowest> lowestRows()
{
    const std::vector<std::pair<const char *, harness::Resource>> resources = {
        {"STACK", RLIMIT_STACK},
        {"AS", RLIMIT_AS},
        {"DATA", RLIMIT_DATA},
        {"NOFILE", RLIMIT_NOFILE}};
    // Pages are 64 KiB on some kernels.
    const auto page = static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    std::vector<Lowest> all;
    for (const auto &[program, programBuilds] : builds())
        for (const Build &build : programBuilds)
            for (const auto &[name, resource] : resources)
                all.push_back({std::string(name) + " " + program.name + " " + build.name, name,
                               resource, resource == RLIMIT_NOFILE ? rlim_t{1} : page, program,
                               build});
    return all;
}

// The lowest limit, in steps of `step`, under which the run is right, or
// RLIM_INFINITY where it is not right under 1 GiB (or the highest limit
// this process may give), above which nothing here changes.
rlim_t lowestRight(harness::Invocation inv, harness::Resource resource, rlim_t step,
                   const harness::Expected &expected)
{
    const auto right = [&](rlim_t value) {
        inv.limits[resource] = value;
        return static_cast<bool>(harness::matches(harness::run(inv), expected, inv));
    };
    if (right(0))
        return 0;
    rlim_t low = 0;
    rlim_t high = rlim_t{1} << 30;
    while (!mayGive(resource, high))
        high /= 2;
    if (!right(high))
        return RLIM_INFINITY;
    while (high - low > step) {
        const rlim_t middle = (low + high) / 2 / step * step;
        (right(middle) ? high : low) = middle;
    }
    return high;
}

class LowestLimit : public testing::TestWithParam<Lowest> {};

TEST_P(LowestLimit, IsNoHigherThanTheFloors)
{
    const Lowest &row = GetParam();
    if (const char *why = noLimits())
        GTEST_SKIP() << why;
    Pair pair(row.build, row.resource, 0);
    pair.program.input = pair.floor.input;
    const harness::Expected expected = expectedFor(row.program, pair.floor.input.bytes);
    const rlim_t program = lowestRight(pair.program, row.resource, row.step, expected);
    const rlim_t floor = lowestRight(pair.floor, row.resource, row.step, expected);
    std::printf("%s %s: lowest %s %llu, its floor's %llu\n", row.program.name, row.build.name,
                row.limit, static_cast<unsigned long long>(program),
                static_cast<unsigned long long>(floor));
    RecordProperty("program", std::to_string(program));
    RecordProperty("floor", std::to_string(floor));
    EXPECT_NE(floor, RLIM_INFINITY) << "the floor does not start under 1 GiB";
    EXPECT_LE(program, floor) << row.program.name << " needs a higher " << row.limit
                              << " than a plain C++ program linked as it is";
}

INSTANTIATE_TEST_SUITE_P(Rows, LowestLimit, testing::ValuesIn(lowestRows()), harness::CaseName{});

} // namespace
