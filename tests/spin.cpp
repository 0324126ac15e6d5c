#include "spin.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include <sched.h>

namespace spin {

std::string probe()
{
    return SPIN_PROBE;
}

harness::Invocation withNothingToWaitFor(harness::Invocation invocation)
{
    invocation.input.bytes += invocation.input.late;
    invocation.input.late.clear();
    for (harness::Sink *const sink : {&invocation.output.out, &invocation.output.err})
        if (*sink == harness::Sink::fullNonBlocking)
            *sink = harness::Sink::capture;
    return invocation;
}

std::chrono::milliseconds pauseFor(std::chrono::microseconds runCost,
                                   std::chrono::milliseconds least)
{
    return std::max(least, std::chrono::ceil<std::chrono::milliseconds>(runCost * 20));
}

namespace {

// Keeps the calling thread, and every process it starts from now on, on the
// processors of `cpus`; false where it may not.
bool keepOn(const cpu_set_t &cpus)
{
    return sched_setaffinity(0, sizeof cpus, &cpus) == 0;
}

// The program and the probe, and whatever runs them, on the one processor
// that this thread runs on, for as long as this lives; a thread started
// meanwhile starts there too. Two processes that
// spin on one processor share it evenly, however loaded the others are; on
// two, each gets what its own processor has to give, and one may get half
// of what the other does.
class OneProcessor {
  public:
    OneProcessor()
    {
        const int cpu = sched_getcpu();
        if (cpu < 0 || sched_getaffinity(0, sizeof was, &was) != 0)
            return;
        cpu_set_t one{};
        CPU_SET(static_cast<std::size_t>(cpu), &one);
        pinned = keepOn(one);
    }
    ~OneProcessor()
    {
        if (pinned)
            static_cast<void>(keepOn(was));
    }
    OneProcessor(const OneProcessor &) = delete;
    OneProcessor &operator=(const OneProcessor &) = delete;

  private:
    cpu_set_t was{};
    bool pinned = false;
};

} // namespace

Bound::Bound(harness::Invocation spinnerRun) : spinner(std::move(spinnerRun)) {}

::testing::AssertionResult Bound::holds(const std::function<std::chrono::microseconds()> &run)
{
    std::string tries;
    int voids = 0;
    for (int attempt = 1; attempt <= 3;) {
        harness::Outcome waited;
        std::string failure;
        const OneProcessor processor;
        std::thread beside([&] {
            try {
                waited = harness::run(spinner);
            } catch (const std::exception &e) {
                failure = e.what();
            }
        });
        std::chrono::microseconds cost{};
        try {
            cost = run();
        } catch (...) {
            beside.join();
            throw;
        }
        beside.join();
        const harness::Outcome atOnce = harness::run(withNothingToWaitFor(spinner));
        const harness::Outcome &spun = waited;
        for (const harness::Outcome *const outcome : {&spun, &atOnce})
            if (failure.empty() && !harness::exitedWith(*outcome, 0))
                failure = harness::describeStatus(*outcome) + ": " + harness::escape(outcome->err);
        if (!failure.empty())
            return ::testing::AssertionFailure()
                   << "the spinning probe, " << harness::describe(spinner)
                   << ", failed: " << failure;
        measured = harness::processorTime(waited) - harness::processorTime(atOnce);
        if (cost < *measured / 2)
            return ::testing::AssertionSuccess();
        // A spin that cost less beyond its run at once than that run itself
        // never waited through the pause: on a machine so loaded, or a file
        // system so slow, that the probe started only as the wait ended, as
        // beside the package builds and under reprotest. That says nothing of
        // a spin here, and is tried again, up to ten times in all.
        if (*measured < harness::processorTime(atOnce) && ++voids <= 10)
            continue;
        tries += (tries.empty() ? " " : "; ") + std::to_string(cost.count()) +
                 " microseconds against a spin's " + std::to_string(measured->count());
        ++attempt;
    }
    return ::testing::AssertionFailure()
           << "each of three times, the wait took at least half of the processor time of a spin "
              "through it beside it, beyond the same run with nothing to wait for:"
           << tries;
}

} // namespace spin
