// The judges: what a run left, compared with what was expected.
#include "harness.hpp"
#include "spin.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace harness {

namespace {

// Values in steps of `step`, as ranges in KiB: "3000-3032 3100".
std::string ranges(const std::vector<rlim_t> &values, rlim_t step)
{
    // The values must be ascending, since each is compared only with its neighbours. With a step
    // of 4 KiB, 3000, 3004, 3008 and 3100 KiB give "3000-3008 3100": 3004 is neither first nor
    // last in its run and prints nothing.
    std::string result;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const bool first = i == 0 || values[i - 1] + step != values[i];
        const bool last = i + 1 == values.size() || values[i] + step != values[i + 1];
        if (first)
            result += (result.empty() ? "" : " ") + std::to_string(values[i] / 1024);
        // A value standing alone is both first and last, and is already written.
        if (last && !first)
            result += "-" + std::to_string(values[i] / 1024);
    }
    return result;
}

} // namespace

::testing::AssertionResult runsAsExpected(const Case &row)
{
    return matches(run(row.invocation), row.expected, row.invocation);
}

// Runs the program twice on the same input, first all at once and then with `late` held back for a
// pause. The extra processor time of the second run is what waiting cost; a program that retries
// its non-blocking read in a loop shows up there.
void expectPauseCostsNoProcessorTime(Invocation invocation, const std::string &late,
                                     const Expected &expected)
{
    invocation.input.source = Source::nonBlockingPipe;
    const std::string early = invocation.input.bytes;
    invocation.input.bytes += late;
    const Outcome atOnce = run(invocation);
    EXPECT_TRUE(matches(atOnce, expected, invocation));
    invocation.input.bytes = early;
    invocation.input.late = late;
    invocation.pause = spin::pauseFor(processorTime(atOnce), invocation.pause);
    // The probe runs under the same input, pause and process settings, so that its cost is
    // comparable; only the program's own name and arguments are removed.
    Invocation spinner = invocation;
    spinner.program = spin::probe();
    spinner.argv0.clear();
    spinner.args.clear();
    spin::Bound bound(spinner);
    const auto [paused, held] = bound.firstOf(
        true, [&] { return run(invocation); },
        [&](const Outcome &outcome) { return processorTime(outcome) - processorTime(atOnce); });
    EXPECT_TRUE(matches(paused, expected, invocation));
    EXPECT_TRUE(held) << describe(invocation);
}

// Finds the lowest limit at which the program starts, then runs `check` at each step over the 2
// MiB above it, where allocations are likeliest to fail at different points.
void expectUnderEveryLimit(const Invocation &invocation, Resource limit, const LimitCheck &check,
                           rlim_t step)
{
    if (const char *why = noMemoryLimit(limit))
        GTEST_SKIP() << why;
    // A limit counts whole pages, which are 64 KiB on some kernels.
    const auto page = static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    // A step of zero means one page.
    if (step == 0)
        step = page;
    constexpr rlim_t span = rlim_t{2} << 20;
    // Where it starts does not hang on its input, which it reads only once
    // it has started; with none, each try is quick.
    Invocation bare = invocation;
    bare.input = Input{};
    const auto startsAt = [&](rlim_t value) {
        bare.limits[limit] = value;
        return !neverStarted(run(bare));
    };
    // It cannot start with no room at all; halve the range between a limit
    // at which it does not and one at which it does, down to a page.
    rlim_t low = 0;
    rlim_t high = rlim_t{1} << 30;
    // Makes the search's invariant true: the program starts at `high` and not at `low`. The search
    // also relies on a program that starts under one limit starting under any larger one.
    ASSERT_TRUE(startsAt(high)) << invocation.program << " does not start under 1 GiB";
    // Both ends stay multiples of a page, so `middle` lies strictly between them while they are
    // more than a page apart, and the loop ends. With 4 KiB pages, 1 GiB is 262144 pages, which
    // takes 18 runs.
    while (high - low > page) {
        const rlim_t middle = (low + high) / 2 / page * page;
        if (startsAt(middle))
            high = middle;
        else
            low = middle;
    }
    // Copied from `invocation`, not `bare`, so these runs get the real input.
    Invocation limited = invocation;
    std::vector<rlim_t> wrong;
    for (rlim_t value = high; value <= high + span; value += step) {
        limited.limits[limit] = value;
        const auto result = check(value, run(limited));
        // Only the first failure is reported in full; later ones are just collected for the ranges
        // below. The failure is not fatal, so the remaining limits are still tried.
        if (!result && wrong.empty())
            ADD_FAILURE() << "under a limit of " << value / 1024 << " KiB: " << result.message();
        if (!result)
            wrong.push_back(value);
    }
    EXPECT_TRUE(wrong.empty()) << "it went wrong under limits of " << ranges(wrong, step)
                               << " KiB, in steps of " << step / 1024
                               << " KiB from its lowest start at " << high / 1024 << " KiB";
}

void expectUnderEveryLimit(const Invocation &invocation, Resource limit, const Expected &expected,
                           rlim_t step)
{
    expectUnderEveryLimit(
        invocation, limit,
        [&](rlim_t, const Outcome &outcome) { return matches(outcome, expected, invocation); },
        step);
}

::testing::AssertionResult matches(const Outcome &outcome, const Expected &expected,
                                   const Invocation &invocation)
{
    // Mismatches are gathered rather than returned at the first, so one message shows all that
    // differed.
    std::string problems;
    const auto compare = [&](const char *what, const std::string &actual, const std::string &want) {
        if (actual != want)
            problems += std::string("\n  ") + what + ": expected " + escape(want) + "\n" +
                        std::string(std::strlen(what) + 4, ' ') + "actual   " + escape(actual);
    };
    compare(invocation.output.merged ? "stdout+stderr" : "stdout", outcome.out, expected.out);
    compare("stderr", outcome.err, expected.err);
    // Unread input is compared only where the row states what it should be.
    if (expected.unread)
        compare("unread", outcome.unread, *expected.unread);
    if (!outcome.flagsChanged.empty())
        problems += "\n  flags: expected as given, actual changed: " + outcome.flagsChanged;
    // A non-zero `signal` takes precedence and `code` is then ignored. Both helpers reject a
    // time-out, so a run that timed out never matches.
    if (expected.signal != 0 ? !endedBy(outcome, expected.signal)
                             : !exitedWith(outcome, expected.code))
        problems += "\n  status: expected " +
                    (expected.signal != 0 ? "signal " + std::to_string(expected.signal)
                                          : "exit " + std::to_string(expected.code)) +
                    ", actual " + describeStatus(outcome);
    if (problems.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << describe(invocation) << problems;
}

// The merged run expects all of standard output followed by all of standard error, so it suits
// only programs that write them in that order.
void expectApartAndMerged(Invocation invocation, const Expected &expected)
{
    invocation.output.merged = false;
    EXPECT_TRUE(matches(run(invocation), expected, invocation));
    invocation.output.merged = true;
    EXPECT_TRUE(
        matches(run(invocation),
                {expected.out + expected.err, "", expected.code, expected.unread, expected.signal},
                invocation));
}

} // namespace harness
