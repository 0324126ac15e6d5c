// DotWarden and WordEcho with every flag of an open file that changes how a
// read or a write goes on Linux, on every input and output the harness has,
// wherever the kernel takes the flag: the status flags that fcntl's F_SETFL
// sets, and O_SYNC and O_DSYNC, which only an open gives, on regular files.
// A caller hands the flags over with the descriptor, and the programs must
// leave exactly what the same run without the flag leaves, to the byte: the
// output, the errors, the status and what is left unread.
#include "harness.hpp"
#include "sweep_programs.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>

namespace {

using harness::Invocation;
using harness::Sink;
using harness::Source;

struct Flag {
    const char *name; // cppcheck-suppress unusedStructMember ; names the rows
    int value;
};

const std::vector<Flag> flags = {
    {"O_APPEND", O_APPEND},   {"O_ASYNC", O_ASYNC},       {"O_DIRECT", O_DIRECT},
    {"O_NOATIME", O_NOATIME}, {"O_NONBLOCK", O_NONBLOCK}, {"O_SYNC", O_SYNC},
    {"O_DSYNC", O_DSYNC},
};

// A word and what follows it, on two lines: DotWarden warns of it, WordEcho
// echoes it, and a file or a terminal keeps the rest.
const std::string lines = "  ../x rest\nnext\n";
// A word longer than a read, so that the reads meet inside it.
const std::string longWord = "  " + std::string(20000, 'a') + "../x rest\n";

// A stream that takes the flag, and how the program is fed or its output taken
// there.
struct Place {
    const char *name;
    std::function<void(Invocation &, int)> set;
};

Place input(const char *name, Source source, const std::string &bytes)
{
    return {name, [source, bytes](Invocation &i, int flag) {
                i.input.source = source;
                i.input.bytes = bytes;
                i.input.flags = flag;
                i.input.collectUnread = source == Source::pipe || source == Source::file ||
                                        source == Source::terminal || source == Source::typing;
            }};
}

Place output(const char *name, Sink sink)
{
    return {name, [sink](Invocation &i, int flag) {
                i.input.bytes = lines;
                i.output.out = sink;
                i.output.outFlags = flag;
            }};
}

Place error(const char *name, Sink sink)
{
    return {name, [sink](Invocation &i, int flag) {
                i.input.bytes = lines;
                i.output.err = sink;
                i.output.errFlags = flag;
            }};
}

const std::vector<Place> places = {
    input("standard input a pipe", Source::pipe, lines),
    input("standard input a pipe, a long word", Source::pipe, longWord),
    input("standard input a pipe in packet mode", Source::packetPipe, lines),
    input("standard input a file", Source::file, lines),
    input("standard input a file, a long word", Source::file, longWord),
    input("standard input a raw terminal", Source::terminal, lines),
    input("standard input a terminal typed at", Source::typing, lines),
    input("standard input a connection", Source::socket, lines),
    input("standard input a sequenced-packet socket", Source::packets, lines),
    input("standard input a datagram socket", Source::datagrams, lines),
    output("standard output a pipe", Sink::capture),
    output("standard output a file", Sink::file),
    output("standard output a terminal", Sink::terminal),
    output("standard output a sequenced-packet socket", Sink::packets),
    output("standard output a pipe full for a moment", Sink::fullNonBlocking),
    {"both in one file",
     [](Invocation &i, int flag) {
         i.input.bytes = lines;
         i.output.merged = true;
         i.output.outFlags = flag;
     }},
    error("standard error a pipe", Sink::capture),
    error("standard error a file", Sink::file),
    error("standard error a terminal", Sink::terminal),
    error("standard error a sequenced-packet socket", Sink::packets),
    error("standard error a pipe full for a moment", Sink::fullNonBlocking),
};

struct Row {
    std::string name;
    sweep::Program program;
    std::string path;
    Flag flag;
};

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

std::vector<Row> rows()
{
    const bool copies = !std::string(SHARED_DOTWARDEN).empty();
    const char *const asBuilt = copies ? "static" : "shared";
    const std::vector<std::tuple<sweep::Program, std::string, std::string>> builds = {
        {sweep::dotWarden, asBuilt, DOTWARDEN},
        {sweep::dotWarden, "shared", SHARED_DOTWARDEN},
        {sweep::wordEcho, asBuilt, WORDECHO},
        {sweep::wordEcho, "shared", SHARED_WORDECHO},
    };
    std::vector<Row> all;
    for (const auto &[program, build, path] : builds)
        for (const Flag &flag : flags)
            if (!path.empty())
                all.push_back({std::string(program.name) + " " + build + " " + flag.name, program,
                               path, flag});
    return all;
}

// What a run without the flag leaves, which the run with it must leave too.
harness::Expected left(const harness::Outcome &outcome, const Invocation &inv)
{
    harness::Expected expected{outcome.out, outcome.err, 0, std::nullopt};
    if (inv.input.collectUnread)
        expected.unread = outcome.unread;
    return expected;
}

class FlagSweep : public testing::TestWithParam<Row> {};

TEST_P(FlagSweep, ChangesNothing)
{
    const Row &row = GetParam();
    std::string leftOut;
    std::size_t tried = 0;
    for (const Place &place : places) {
        Invocation plain;
        plain.program = row.path;
        place.set(plain, 0);
        Invocation flagged = plain;
        place.set(flagged, row.flag.value);
        if (const std::string why = harness::cannotRunHere(flagged); !why.empty()) {
            leftOut += std::string("\n  ") + place.name + ": " + why;
            continue;
        }
        ++tried;
        const harness::Outcome without = harness::run(plain);
        auto expected = sweep::expectedFor(row.program, plain.input.bytes);
        if (plain.output.merged)
            expected = {expected.out + expected.err, ""};
        ASSERT_TRUE(harness::matches(without, expected, plain)) << place.name << ", no flag";
        EXPECT_TRUE(harness::matches(harness::run(flagged), left(without, plain), flagged))
            << place.name << ", " << row.flag.name;
    }
    std::printf("%s: %zu places take the flag; left out:%s\n", row.name.c_str(), tried,
                leftOut.empty() ? " none" : leftOut.c_str());
    RecordProperty("places", static_cast<int>(tried));
}

INSTANTIATE_TEST_SUITE_P(Flags, FlagSweep, testing::ValuesIn(rows()), harness::CaseName{});

} // namespace
