// WordEcho, driven through its standard streams.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

const std::string prompt = "Enter string: ";

harness::Invocation wordEcho(const std::string &input)
{
    harness::Invocation inv;
    inv.program = WORDECHO;
    inv.input = input;
    return inv;
}

struct Case {
    const char *name; // cppcheck-suppress unusedStructMember ; names the test
    std::string input;
    std::string echo;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << harness::escape(c.input);
}

const std::string bytes55 = harness::repeat("0123456789", 5) + "abcde";

// Every row: the prompt, then the echo and nothing after it, on stdout;
// nothing on stderr; exit 0.
const std::vector<Case> cases = {
    {"a word and Enter", "hello\n", "hello"},
    {"a last word without a newline", "end", "end"},
    {"leading blanks and empty lines", "   \n\n\t word\n", "word"},
    {"two words echo the first", "two words\n", "two"},
    {"the second line stays unread", "first\nsecond\n", "first"},
    {"per cent signs and backslashes", "%s%n%d%%\\n\\\\$!'\"\n", "%s%n%d%%\\n\\\\$!'\""},
    {"other punctuation", "<>&|;`*?[]{}()#~^=+,:@-_./\n", "<>&|;`*?[]{}()#~^=+,:@-_./"},
    {"exactly 55 bytes", bytes55 + "\n", bytes55},
    {"exactly 55 bytes at the end of input", bytes55, bytes55},
    {"56 bytes echo the first 55", bytes55 + "X\n", bytes55},
    {"far more than 55 bytes", bytes55 + std::string(100000, 'Y') + "\n", bytes55},
    {"a long word then another", bytes55 + "ZZ next\n", bytes55},
    {"a zero byte ends the echo", "ab\0cd\n"s, "ab"},
    {"a word that starts with a zero byte", "\0abc\n"s, ""},
    {"a multi-byte character across the 55th byte", std::string(54, 'a') + "\xc3\xa9\n",
     std::string(54, 'a') + "\xc3"},
    {"high-bit bytes", "\xff\xfe\x80\xc2\xa0\n", "\xff\xfe\x80\xc2\xa0"},
    {"empty input", "", ""},
    {"whitespace only", " \t\n\v\f\r\n", ""},
    {"a carriage return before the newline", "word\r\n", "word"},
    {"a carriage return inside the line", "one\rtwo\n", "one"},
    {"vertical tab and form feed end the word", "a\vb\fc\n", "a"},
};

class WordEchoCase : public testing::TestWithParam<Case> {};

TEST_P(WordEchoCase, EchoesTheFirstWordByteForByte)
{
    const Case &c = GetParam();
    harness::expectApartAndMerged(wordEcho(c.input), {prompt + c.echo, ""});
}

INSTANTIATE_TEST_SUITE_P(Inputs, WordEchoCase, testing::ValuesIn(cases), harness::CaseName{});

TEST(WordEchoArguments, AreIgnored)
{
    auto inv = wordEcho("word\n");
    inv.args = {"%s", "other"};
    harness::expectApartAndMerged(inv, {prompt + "word", ""});
}

// A user at a terminal sees the prompt while the program waits for the word.
TEST(WordEchoPrompt, IsOutBeforeTheReadWaits)
{
    auto child = harness::start(wordEcho("typed\n"));
    harness::awaitOutput(child, prompt.size());
    EXPECT_EQ(harness::escape(child.outSoFar), harness::escape(prompt));
    EXPECT_TRUE(harness::stillRunning(child)) << "the program did not wait for input";
    const auto outcome = harness::finish(child);
    EXPECT_TRUE(harness::matches(outcome, {prompt + "typed", ""}, child.invocation));
}

using harness::Fault;
using harness::Sink;

// Several MiB: the echo is written after the word's first part is read, and
// the rest is left unread.
const std::string longWord(std::size_t{4} << 20, 'w');

// A stream that cannot be written or read, or whose reader has gone, changes
// nothing else: nothing is reported and the exit status is 0.
const std::vector<Fault> faults = {
    {"stdout closed", "word\n", false, Sink::closed, Sink::capture, {"", ""}},
    {"stdout on a full device", "word\n", false, Sink::full, Sink::capture, {"", ""}},
    {"stderr on a full device", "word\n", false, Sink::capture, Sink::full, {prompt + "word", ""}},
    {"stdin closed", "", true, Sink::capture, Sink::capture, {prompt, ""}},
    {"everything closed", "", true, Sink::closed, Sink::closed, {"", ""}},
    {"stdout's reader gone", "word\n", false, Sink::brokenPipe, Sink::capture, {"", ""}},
    {"stderr's reader gone",
     "word\n",
     false,
     Sink::capture,
     Sink::brokenPipe,
     {prompt + "word", ""}},
    {"both readers gone", "word\n", false, Sink::brokenPipe, Sink::brokenPipe, {"", ""}},
    {"stdout's reader gone, long word",
     longWord + "\n",
     false,
     Sink::brokenPipe,
     Sink::capture,
     {"", ""}},
    {"stderr's reader gone, long word",
     longWord + "\n",
     false,
     Sink::capture,
     Sink::brokenPipe,
     {prompt + longWord.substr(0, 55), ""}},
};

class WordEchoFault : public testing::TestWithParam<Fault> {};

TEST_P(WordEchoFault, IsNotReportedAndExitsZero)
{
    const auto inv = harness::withFault(wordEcho(""), GetParam());
    EXPECT_TRUE(harness::matches(harness::run(inv), GetParam().expected, inv));
}

INSTANTIATE_TEST_SUITE_P(Streams, WordEchoFault, testing::ValuesIn(faults), harness::CaseName{});

// Under any limit on memory at which the program starts at all, it writes
// its prompt and the echo and exits 0, never by a signal.
const std::vector<Case> squeezes = {
    {"a word", "word\n", "word"},
    {"no word", "", ""},
    {"a long word", std::string(20000, 'w') + "\n", std::string(55, 'w')},
};

class WordEchoSqueeze : public testing::TestWithParam<Case> {};

TEST_P(WordEchoSqueeze, UnderEveryAddressSpaceLimit)
{
    const harness::Expected echo{prompt + GetParam().echo, ""};
    harness::expectUnderEveryLimit(wordEcho(GetParam().input), RLIMIT_AS, echo);
}

TEST_P(WordEchoSqueeze, UnderEveryDataLimit)
{
    const harness::Expected echo{prompt + GetParam().echo, ""};
    harness::expectUnderEveryLimit(wordEcho(GetParam().input), RLIMIT_DATA, echo);
}

INSTANTIATE_TEST_SUITE_P(Inputs, WordEchoSqueeze, testing::ValuesIn(squeezes), harness::CaseName{});

// An endless word: the first 55 bytes come back and the program does not
// wait for the word to end.
TEST(WordEchoEndless, EchoesTheFirst55BytesAndExits)
{
    auto inv = wordEcho("");
    inv.endlessInput = "0123456789";
    inv.timeoutSeconds = 10;
    const std::string first55 = harness::repeat("0123456789", 5) + "01234";
    EXPECT_TRUE(harness::matches(harness::run(inv), {prompt + first55, ""}, inv));
}

// Calls that fail only for a moment, or for the one write alone: a full
// non-blocking output is waited out and then written, input that is late on
// a non-blocking pipe or cut short by a stop and a continue (a socket with a
// receive timeout returns EINTR then, with no handler installed) is waited
// for, as from a blocking pipe, and a write past the file-size limit fails as
// any other write does, instead of ending the program.
using harness::Source;
using harness::with;
using Inv = harness::Invocation;

const std::vector<harness::Scenario> passings = {
    {"stdout full for a moment",
     with(wordEcho("hello\n"), [](Inv &i) { i.out = Sink::fullNonBlocking; }),
     {prompt + "hello", ""}},
    {"stdout a file that reaches its size limit in the prompt",
     with(wordEcho("hello\n"),
          [](Inv &i) {
              i.out = Sink::file;
              i.limits[RLIMIT_FSIZE] = 10;
          }),
     {prompt.substr(0, 10), ""}},
    {"stdout a file that reaches its size limit in the echo",
     with(wordEcho("hello\n"),
          [](Inv &i) {
              i.out = Sink::file;
              i.limits[RLIMIT_FSIZE] = prompt.size() + 2;
          }),
     {prompt + "he", ""}},
    {"late input on a non-blocking pipe",
     with(wordEcho("hel"),
          [](Inv &i) {
              i.source = Source::nonBlockingPipe;
              i.lateInput = "lo world\n";
          }),
     {prompt + "hello", ""}},
    {"nothing but blanks before the pause",
     with(wordEcho(" \n\t"),
          [](Inv &i) {
              i.source = Source::nonBlockingPipe;
              i.lateInput = " hello\n";
          }),
     {prompt + "hello", ""}},
    {"late input past the 55th byte",
     with(wordEcho(bytes55.substr(0, 50)),
          [](Inv &i) {
              i.source = Source::nonBlockingPipe;
              i.lateInput = bytes55.substr(50) + "XYZ\n";
          }),
     {prompt + bytes55, ""}},
    {"a read cut short by a stop",
     with(wordEcho("hel"),
          [](Inv &i) {
              i.source = Source::socket;
              i.receiveTimeout = 60;
              i.lateInput = "lo";
              i.stopInPause = true;
          }),
     {prompt + "hello", ""}},
};

class WordEchoPassing : public testing::TestWithParam<harness::Scenario> {};

TEST_P(WordEchoPassing, LosesNothing)
{
    const harness::Scenario &p = GetParam();
    EXPECT_TRUE(harness::matches(harness::run(p.invocation), p.expected, p.invocation));
}

INSTANTIATE_TEST_SUITE_P(Calls, WordEchoPassing, testing::ValuesIn(passings), harness::CaseName{});

// While input is late the program sleeps, and costs no processor time.
TEST(WordEchoPause, CostsNoProcessorTime)
{
    harness::expectPauseCostsNoProcessorTime(wordEcho("hel"), "lo\n", {prompt + "hello", ""});
}

} // namespace
