// DotWarden, driven through its standard streams.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

const std::string prompt = "Enter file path: ";
const std::string warning = "Potential directory traversal attack!\n";

harness::Invocation dotWarden(const std::string &input)
{
    harness::Invocation inv;
    inv.program = DOTWARDEN;
    inv.input = input;
    return inv;
}

struct Case {
    const char *name; // cppcheck-suppress unusedStructMember ; names the test
    std::string input;
    bool warns;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << harness::escape(c.input);
}

// Every row: the prompt on stdout and nothing after it, the warning line on
// stderr exactly when the first word holds "..", exit 0.
const std::vector<Case> cases = {
    {"marker at the start", "../x\n", true},
    {"marker inside a name", "a..b\n", true},
    {"marker at the end", "dir/..\n", true},
    {"three full stops warn once", ".../x\n", true},
    {"a long run of full stops warns once", "a........b/....\n", true},
    {"many markers warn once", "../../../etc/passwd\n", true},
    {"a single full stop", ".\n", false},
    {"dot slash", "./x\n", false},
    {"full stops apart", "a.b/.c/d./.e\n", false},
    {"marker only in the second word", "safe ../x\n", false},
    {"marker only on the second line", "safe\n../x\n", false},
    {"leading blanks and empty lines", "   \n\n\t ../etc\n", true},
    {"leading blanks before a safe path", "  \n\n  ./ok\n", false},
    {"percent-encoded full stops", "%2e%2e/x\n", false},
    {"mixed encoded and plain full stop", ".%2e/x\n", false},
    {"backslashed full stops", "\\.\\./x\n", false},
    {"empty input", "", false},
    {"whitespace only", " \t\n\v\f\r\n", false},
    {"last word without a newline", "../x", true},
    {"safe last word without a newline", "x", false},
    {"zero byte before the marker", "a\0../b\n"s, true},
    {"zero byte alone", "\0\n"s, false},
    {"carriage return ends the word", "..\r\n", true},
    {"marker after a carriage return is a second word", "x\r..\n", false},
    {"vertical tab ends the word", "x\v..\n", false},
    {"form feed ends the word", "x\f..\n", false},
    {"tab ends the word", "x\t..\n", false},
    {"high-bit bytes belong to the word", "\xc3\xa9..\n", true},
    {"no-break space is not whitespace", "x\xc2\xa0..\n", true},
    {"Latin-1 no-break space is not whitespace", "x\xa0..\n", true},
    {"marker split by a zero byte", ".\0.\n"s, false},
    {"a long word with the marker at its end", std::string(1 << 20, 'a') + "..\n", true},
    {"a long word without the marker", harness::repeat("./", 1 << 19) + "x", false},
};

class PathCheck : public testing::TestWithParam<Case> {};

TEST_P(PathCheck, WarnsExactlyWhenTheFirstWordHoldsTheMarker)
{
    const Case &c = GetParam();
    auto inv = dotWarden(c.input);
    harness::expectApartAndMerged(inv, {prompt, c.warns ? warning : ""});
    // A file on standard input is read ahead of its word; the verdict is the same.
    inv.inputFromFile = true;
    harness::expectApartAndMerged(inv, {prompt, c.warns ? warning : ""});
}

INSTANTIATE_TEST_SUITE_P(Inputs, PathCheck, testing::ValuesIn(cases), harness::CaseName{});

// Arguments are ignored: they are neither the path nor a reason to refuse.
TEST(PathCheckArguments, AreIgnored)
{
    auto inv = dotWarden("safe\n");
    inv.args = {"../x", "--help"};
    harness::expectApartAndMerged(inv, {prompt, ""});
    inv.input = "../x\n";
    inv.args = {"safe"};
    harness::expectApartAndMerged(inv, {prompt, warning});
}

// The user's locale settings change nothing: whitespace stays the six ASCII bytes.
TEST(PathCheckLocale, EnvironmentLocaleHasNoEffect)
{
    for (const char *locale : {"C.UTF-8", "en_US.UTF-8", "POSIX"}) {
        SCOPED_TRACE(locale);
        auto inv = dotWarden("x\xe3\x80\x80..\n"); // U+3000 is a space only to a UTF-8 locale
        inv.env = harness::environmentWith({"LC_ALL="s + locale, "LANG="s + locale});
        harness::expectApartAndMerged(inv, {prompt, warning});
    }
}

// A user at a terminal sees the prompt while the program waits for the path.
TEST(PathCheckPrompt, IsOutBeforeTheReadWaits)
{
    auto child = harness::start(dotWarden("../x\n"));
    harness::awaitOutput(child, prompt.size());
    EXPECT_EQ(harness::escape(child.outSoFar), harness::escape(prompt));
    EXPECT_TRUE(harness::stillRunning(child)) << "the program did not wait for input";
    const auto outcome = harness::finish(child);
    EXPECT_TRUE(harness::matches(outcome, {prompt, warning}, child.invocation));
}

using harness::Fault;
using harness::Sink;

// A stream that cannot be written or read changes nothing else: the writes
// that can still happen happen, nothing is reported, and the exit status is 0.
const std::vector<Fault> faults = {
    {"stdout closed", "../x\n", false, Sink::closed, Sink::capture, {"", warning}},
    {"stdout closed, safe path", "ok\n", false, Sink::closed, Sink::capture, {"", ""}},
    {"stdout on a full device", "../x\n", false, Sink::full, Sink::capture, {"", warning}},
    {"stderr on a full device", "../x\n", false, Sink::capture, Sink::full, {prompt, ""}},
    {"stderr closed", "../x\n", false, Sink::capture, Sink::closed, {prompt, ""}},
    {"stdin closed", "", true, Sink::capture, Sink::capture, {prompt, ""}},
    {"everything closed", "", true, Sink::closed, Sink::closed, {"", ""}},
};

class PathCheckFault : public testing::TestWithParam<Fault> {};

TEST_P(PathCheckFault, IsNotReportedAndExitsZero)
{
    const auto inv = harness::withFault(dotWarden(""), GetParam());
    EXPECT_TRUE(harness::matches(harness::run(inv), GetParam().expected, inv));
}

INSTANTIATE_TEST_SUITE_P(Streams, PathCheckFault, testing::ValuesIn(faults), harness::CaseName{});

// Memory runs out while one endless word is read: reading stops there, and
// the part already stored, which holds the marker, is judged as usual.
TEST(PathCheckMemory, RunningOutWhileReadingStillWarns)
{
#ifdef CONSOLETRIO_SANITIZE
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
    auto inv = dotWarden("../");
    inv.endlessInput = std::string(4096, 'a');
    inv.addressSpace = rlim_t{96} << 20;
    inv.timeoutSeconds = 60;
    EXPECT_TRUE(harness::matches(harness::run(inv), {prompt, warning}, inv));

    // A file larger than the limit: there is no room to reserve for all of
    // it, and the read runs out as from the pipe.
    inv.input = "../" + std::string(160 << 20, 'a');
    inv.endlessInput.clear();
    inv.inputFromFile = true;
    EXPECT_TRUE(harness::matches(harness::run(inv), {prompt, warning}, inv));
#endif
}

} // namespace
