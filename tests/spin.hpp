// What a wait costs a program, held against what a spin through the same wait
// costs here: the processor time of a probe that retries at once whatever
// would block (tests/spin_probe.cpp), run the same way as the program and at
// the same time, beside it. A loaded machine gives the probe less of a
// processor, and an emulator charges it more for each retry, as it does the
// program; so the bound follows the machine from moment to moment, and a
// program that spins still takes about what the probe takes.
#pragma once

#include "harness.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace spin {

// The built probe.
std::string probe();

// The invocation with nothing to wait for: its late bytes written with the
// first ones, and a full non-blocking output a plain pipe.
harness::Invocation withNothingToWaitFor(harness::Invocation invocation);

// How long a wait must be here, for a spin through it to outweigh what a run
// costs from one time to the next: twenty times the processor time of the
// run with nothing to wait for, and never less than `least`. Under an
// emulator, and more so under strace there, a run's start costs tens of
// milliseconds and varies by as much, while a retry costs so much that a
// spin through 100 ms takes less.
std::chrono::milliseconds pauseFor(std::chrono::microseconds runCost,
                                   std::chrono::milliseconds least);

// The bound for one way of waiting. `spinner` runs the probe as the program
// is run, through the same waits (under strace too, where the program is).
class Bound {
  public:
    explicit Bound(harness::Invocation spinner);

    // Whether a wait costs less than half of a spin through it. `run` runs
    // the program through its wait and gives the processor time that its
    // run took beyond the same run with nothing to wait for; the probe's run
    // goes on beside it, and the spin's cost is the probe's processor time
    // beyond its own run with nothing to wait for. Where the wait costs half
    // of that or more, the pair is run twice more, and the wait passes if it
    // costs less than half in either: a moment's load on one of the two
    // passes, while a program that spins takes what the probe takes every
    // time.
    ::testing::AssertionResult holds(const std::function<std::chrono::microseconds()> &run);

    // The first result of `run`, whose bytes the caller judges, and the
    // verdict on its wait: `run` goes through holds() where `judged`, with
    // `cost` to tell what a result's wait cost, and runs once where not.
    template <typename Run, typename Cost>
    auto firstOf(bool judged, const Run &run, const Cost &cost)
    {
        using Result = decltype(run());
        std::optional<Result> first;
        const auto once = [&] {
            Result result = run();
            const std::chrono::microseconds time = cost(result);
            if (!first)
                first = std::move(result);
            return time;
        };
        ::testing::AssertionResult held = judged ? holds(once) : ::testing::AssertionSuccess();
        if (!first)
            once();
        return std::pair<Result, ::testing::AssertionResult>(std::move(*first), held);
    }

    // What the spin cost when last measured.
    std::optional<std::chrono::microseconds> last() const { return measured; }

  private:
    harness::Invocation spinner;
    std::optional<std::chrono::microseconds> measured;
};

} // namespace spin
