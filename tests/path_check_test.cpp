// DotWarden, driven through its standard streams.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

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

// Several MiB, so that the read goes on well after the prompt's write, and
// the warning's comes after it.
const std::string longWord(std::size_t{4} << 20, 'a');

// A stream that cannot be written or read, or whose reader has gone, changes
// nothing else: the writes that can still happen happen, nothing is reported,
// and the exit status is 0.
const std::vector<Fault> faults = {
    {"stdout closed", "../x\n", false, Sink::closed, Sink::capture, {"", warning}},
    {"stdout closed, safe path", "ok\n", false, Sink::closed, Sink::capture, {"", ""}},
    {"stdout on a full device", "../x\n", false, Sink::full, Sink::capture, {"", warning}},
    {"stderr on a full device", "../x\n", false, Sink::capture, Sink::full, {prompt, ""}},
    {"stderr closed", "../x\n", false, Sink::capture, Sink::closed, {prompt, ""}},
    {"stdin closed", "", true, Sink::capture, Sink::capture, {prompt, ""}},
    {"everything closed", "", true, Sink::closed, Sink::closed, {"", ""}},
    {"stdout's reader gone", "../x\n", false, Sink::brokenPipe, Sink::capture, {"", warning}},
    {"stdout's reader gone, safe path", "ok\n", false, Sink::brokenPipe, Sink::capture, {"", ""}},
    {"stderr's reader gone", "../x\n", false, Sink::capture, Sink::brokenPipe, {prompt, ""}},
    {"both readers gone", "../x\n", false, Sink::brokenPipe, Sink::brokenPipe, {"", ""}},
    {"stdout's reader gone, long word",
     longWord + "..\n",
     false,
     Sink::brokenPipe,
     Sink::capture,
     {"", warning}},
    {"stderr's reader gone, long word",
     longWord + "..\n",
     false,
     Sink::capture,
     Sink::brokenPipe,
     {prompt, ""}},
};

class PathCheckFault : public testing::TestWithParam<Fault> {};

TEST_P(PathCheckFault, IsNotReportedAndExitsZero)
{
    const auto inv = harness::withFault(dotWarden(""), GetParam());
    EXPECT_TRUE(harness::matches(harness::run(inv), GetParam().expected, inv));
}

INSTANTIATE_TEST_SUITE_P(Streams, PathCheckFault, testing::ValuesIn(faults), harness::CaseName{});

// Under a memory limit, an endless word that holds the marker draws the
// warning: nothing of the word is kept, and the marker ends the reading.
TEST(PathCheckMemory, RunningOutWhileReadingStillWarns)
{
    if (const char *why = harness::noMemoryLimit(RLIMIT_AS))
        GTEST_SKIP() << why;
    auto inv = dotWarden("../");
    inv.endlessInput = std::string(4096, 'a');
    inv.limits[RLIMIT_AS] = rlim_t{96} << 20;
    inv.timeoutSeconds = 60;
    EXPECT_TRUE(harness::matches(harness::run(inv), {prompt, warning}, inv));

    // A file larger than the limit is read in the same memory as a pipe.
    inv.input = "../" + std::string(inv.limits.at(RLIMIT_AS) + (1 << 20), 'a');
    inv.endlessInput.clear();
    inv.inputFromFile = true;
    EXPECT_TRUE(harness::matches(harness::run(inv), {prompt, warning}, inv));
}

// Under a memory limit, a word longer than the limit is judged whole, up to
// its end and no further: the marker, or its absence, counts wherever it
// stands. In these inputs each * stands for as many letters as the limit
// allows bytes, a word no program could keep under it, so that a lower limit
// needs less input. Each row runs from a pipe and from a file.
const rlim_t memoryLimit = rlim_t{64} << 20;

std::string letters(std::size_t count)
{
    return std::string(count, 'a');
}

std::string expandStars(const std::string &pattern, rlim_t limit)
{
    std::string input;
    for (const char c : pattern)
        input += c == '*' ? letters(limit) : std::string(1, c);
    return input;
}

const std::vector<Case> memoryCases = {
    {"marker at the end of the word", "**..\n", true},
    {"marker in the middle of the rest", "*/../*\n", true},
    {"marker after a zero byte in the rest", "**\0..\n"s, true},
    {"marker at the end of input", "**..", true},
    {"no marker", "**\n", false},
    {"no marker and no newline", "**", false},
    {"marker only in the second word", "** ../x\n", false},
    {"marker only after a tab", "**\t..\n", false},
};

class PathCheckMemoryRest : public testing::TestWithParam<Case> {};

TEST_P(PathCheckMemoryRest, JudgesTheWholeWord)
{
    if (const char *why = harness::noMemoryLimit(RLIMIT_AS))
        GTEST_SKIP() << why;
    const Case &c = GetParam();
    auto inv = dotWarden(expandStars(c.input, memoryLimit));
    inv.limits[RLIMIT_AS] = memoryLimit;
    inv.timeoutSeconds = 60;
    EXPECT_TRUE(harness::matches(harness::run(inv), {prompt, c.warns ? warning : ""}, inv));
    inv.inputFromFile = true;
    EXPECT_TRUE(harness::matches(harness::run(inv), {prompt, c.warns ? warning : ""}, inv));
}

INSTANTIATE_TEST_SUITE_P(Inputs, PathCheckMemoryRest, testing::ValuesIn(memoryCases),
                         harness::CaseName{});

// Where one read ends and the next begins, from a file under a memory limit.
// The program reads a file 64 KiB at a time, so reads meet at every multiple
// of 64 KiB, and it keeps only the last byte of one read to judge with the
// next. Full stops on both sides of such a place must warn, and one on either
// side alone must not: no byte there is lost, and none is judged twice. The
// last row's place lies inside a read.
struct Seam {
    const char *name; // cppcheck-suppress unusedStructMember ; names the test
    std::size_t at;   // bytes before the place
};

void PrintTo(const Seam &s, std::ostream *os)
{
    *os << s.at;
}

const std::vector<Seam> seams = {
    {"8 MiB", std::size_t{8} << 20},
    {"16 MiB", std::size_t{16} << 20},
    {"32 MiB", std::size_t{32} << 20},
    {"inside a read, 64 MiB less 1", (std::size_t{64} << 20) - 1},
};

class PathCheckMemorySeam : public testing::TestWithParam<Seam> {};

TEST_P(PathCheckMemorySeam, JudgesTheBytesOnBothSidesOnce)
{
    if (const char *why = harness::noMemoryLimit(RLIMIT_AS))
        GTEST_SKIP() << why;
    const std::size_t at = GetParam().at;
    const std::size_t word = std::size_t{96} << 20;
    auto inv = dotWarden("");
    inv.limits[RLIMIT_AS] = memoryLimit;
    inv.inputFromFile = true;
    inv.timeoutSeconds = 60;
    for (const auto &[before, after, warns] :
         std::vector<std::tuple<std::string, std::string, bool>>{
             {".", ".", true}, {".", "a", false}, {"a", ".", false}}) {
        inv.input = letters(at - 1);
        inv.input += before + after;
        inv.input += letters(word - at - 1) + "\n";
        EXPECT_TRUE(harness::matches(harness::run(inv), {prompt, warns ? warning : ""}, inv))
            << "with " << before << after << " at " << at - 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Places, PathCheckMemorySeam, testing::ValuesIn(seams),
                         harness::CaseName{});

// Input that ends otherwise than at its end: a terminal that hangs up (EIO)
// or a connection that is reset (ECONNRESET) ends the word there, as the end
// of input does, and every byte read before it is judged. A non-blocking pipe
// that has nothing yet (EAGAIN) does not end it: the late input, written
// after a pause once the first part has been read, belongs to the same word.
struct Ending {
    const char *name; // cppcheck-suppress unusedStructMember ; names the test
    harness::Source source;
    std::string input;
    std::string late;
    bool warns;
};

void PrintTo(const Ending &e, std::ostream *os)
{
    *os << harness::escape(e.input) << " then " << harness::escape(e.late);
}

using harness::Source;

const std::vector<Ending> endings = {
    {"hang-up after the marker", Source::terminal, "../x", "", true},
    {"hang-up after a safe word", Source::terminal, "safe", "", false},
    {"hang-up after a long word with the marker last", Source::terminal, letters(1 << 20) + "..",
     "", true},
    {"hang-up after a long safe word", Source::terminal, letters(1 << 20), "", false},
    {"hang-up with the marker only in the second word", Source::terminal, "safe ../x", "", false},
    {"reset after the marker", Source::socket, "../x", "", true},
    {"reset after a safe word", Source::socket, "safe", "", false},
    {"reset after a long word with the marker last", Source::socket, letters(1 << 20) + "..", "",
     true},
    {"reset with the marker only in the second word", Source::socket, "safe ../x", "", false},
    {"marker after the pause", Source::nonBlockingPipe, "abc", "/../etc\n", true},
    {"marker across the pause", Source::nonBlockingPipe, "abc.", "./etc\n", true},
    {"marker after a long part and the pause", Source::nonBlockingPipe, letters(1 << 20), "..",
     true},
    {"nothing before the pause", Source::nonBlockingPipe, "", "../x\n", true},
    {"blanks before the pause", Source::nonBlockingPipe, " \n\t", " ../x\n", true},
    {"safe word across the pause", Source::nonBlockingPipe, "abc", "def\n", false},
    {"the word ends after the pause", Source::nonBlockingPipe, "abc", " ../x\n", false},
    {"the word ends before the pause", Source::nonBlockingPipe, "abc\n", "../x\n", false},
};

harness::Invocation fromSource(const Ending &e)
{
    auto inv = dotWarden(e.input);
    inv.source = e.source;
    inv.lateInput = e.late;
    return inv;
}

class PathCheckEnding : public testing::TestWithParam<Ending> {};

TEST_P(PathCheckEnding, JudgesEveryByteRead)
{
    const Ending &e = GetParam();
    if (const auto why = e.source == Source::terminal ? harness::noTerminal() : ""; !why.empty())
        GTEST_SKIP() << why;
    harness::expectApartAndMerged(fromSource(e), {prompt, e.warns ? warning : ""});
}

INSTANTIATE_TEST_SUITE_P(Sources, PathCheckEnding, testing::ValuesIn(endings), harness::CaseName{});

// The same endings under every limit on memory from the lowest at which the
// program starts to 2 MiB above it: since it keeps nothing of the word, the
// least memory it can start with is enough for every verdict.
TEST_P(PathCheckEnding, UnderTheLowestLimit)
{
    const Ending &e = GetParam();
    const harness::Expected verdict{prompt, e.warns ? warning : ""};
    // Beside a loaded machine with few processors, a long word through a
    // terminal takes its time.
    auto inv = fromSource(e);
    inv.timeoutSeconds = 300;
    for (const auto limit : {RLIMIT_AS, RLIMIT_DATA})
        harness::expectUnderEveryLimit(inv, limit, verdict, rlim_t{2} << 20);
}

// The same endings under a memory limit, with words longer than the limit
// (each * stands for the limit's worth of letters, as above): every byte read
// before the error is judged, and a pause does not end the word. The limit is
// lower than above, since every byte goes through a terminal or a connection;
// the program, even with the shared runtimes, starts within half of it.
const rlim_t endingLimit = rlim_t{16} << 20;

const std::vector<Ending> memoryEndings = {
    {"hang-up after the marker", Source::terminal, "**..", "", true},
    {"hang-up after a safe word", Source::terminal, "**", "", false},
    {"reset after the marker", Source::socket, "**..", "", true},
    {"reset after the marker in the middle", Source::socket, "*..*", "", true},
    {"reset after a safe word", Source::socket, "**", "", false},
    {"marker after the pause", Source::nonBlockingPipe, "**", "..\n", true},
    {"marker across the pause", Source::nonBlockingPipe, "**.", ".\n", true},
    {"safe word across the pause", Source::nonBlockingPipe, "**", "*\n", false},
};

class PathCheckMemoryEnding : public testing::TestWithParam<Ending> {};

TEST_P(PathCheckMemoryEnding, JudgesEveryByteRead)
{
    if (const char *why = harness::noMemoryLimit(RLIMIT_AS))
        GTEST_SKIP() << why;
    Ending e = GetParam();
    e.input = expandStars(e.input, endingLimit);
    e.late = expandStars(e.late, endingLimit);
    auto inv = fromSource(e);
    inv.limits[RLIMIT_AS] = endingLimit;
    inv.timeoutSeconds = 120;
    harness::expectApartAndMerged(inv, {prompt, e.warns ? warning : ""});
}

INSTANTIATE_TEST_SUITE_P(Sources, PathCheckMemoryEnding, testing::ValuesIn(memoryEndings),
                         harness::CaseName{});

// Under any limit on memory at which the program starts at all, it writes
// its prompt and its verdict and exits 0, never by a signal: once started, it
// asks for no more memory, whatever the word. The rows of 15 to 17 bytes lie
// about the longest text a string holds without allocating, which once
// mattered here.
struct Squeeze {
    const char *name; // cppcheck-suppress unusedStructMember ; names the test
    std::string input;
    bool fromFile;
    bool warns;
};

void PrintTo(const Squeeze &s, std::ostream *os)
{
    *os << harness::escape(s.input);
}

const std::vector<Squeeze> squeezes = {
    {"a short word with the marker", "../x\n", false, true},
    {"a short safe word", "ok\n", false, false},
    {"no word", "", false, false},
    {"15 bytes with the marker last", letters(13) + "..\n", false, true},
    {"16 bytes with the marker across the 15th", letters(14) + "..\n", false, true},
    {"17 bytes with the marker after the 15th", letters(15) + "..\n", false, true},
    {"a long word with the marker last", letters(20000) + "..\n", false, true},
    {"a long word with the marker first", "..x" + letters(20000) + "\n", false, true},
    {"a long safe word", letters(20000) + "\n", false, false},
    {"a long word from a file, marker last", letters(20000) + "..\n", true, true},
    {"a long safe word from a file", letters(20000) + "\n", true, false},
};

class PathCheckSqueeze : public testing::TestWithParam<Squeeze> {};

void expectVerdictUnderEveryLimit(const Squeeze &s, harness::Resource limit)
{
    auto inv = dotWarden(s.input);
    inv.inputFromFile = s.fromFile;
    harness::expectUnderEveryLimit(inv, limit, {prompt, s.warns ? warning : ""});
}

TEST_P(PathCheckSqueeze, UnderEveryAddressSpaceLimit)
{
    expectVerdictUnderEveryLimit(GetParam(), RLIMIT_AS);
}

TEST_P(PathCheckSqueeze, UnderEveryDataLimit)
{
    expectVerdictUnderEveryLimit(GetParam(), RLIMIT_DATA);
}

INSTANTIATE_TEST_SUITE_P(Inputs, PathCheckSqueeze, testing::ValuesIn(squeezes),
                         harness::CaseName{});

// A file far larger than any string could hold, as a sparse one on tmpfs can
// be, is read as any other: nothing hangs on a file's size. On a 64-bit
// system the size also has bit 31 set, which a size read as an int would
// turn negative.
TEST(PathCheckHugeFile, IsReadAsAnyOther)
{
    const std::uint64_t size = sizeof(std::size_t) == 8
                                   ? (std::uint64_t{1} << 62) + (std::uint64_t{1} << 31)
                                   : (std::uint64_t{1} << 31) - 1;
    std::string name = "/dev/shm/path-check-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd == -1)
        GTEST_SKIP() << "no /dev/shm for a sparse file";
    const std::string word = "../x\n";
    const bool made = write(fd, word.data(), word.size()) == static_cast<ssize_t>(word.size()) &&
                      ftruncate(fd, static_cast<off_t>(size)) == 0;
    close(fd);
    if (made) {
        auto inv = dotWarden("");
        inv.inputPath = name;
        EXPECT_TRUE(harness::matches(harness::run(inv), {prompt, warning}, inv));
    }
    unlink(name.c_str());
    if (!made)
        GTEST_SKIP() << "/dev/shm holds no sparse file of " << size << " bytes";
}

// A word longer than the longest string, which a 32-bit system has at 1 or
// 2 GiB, is judged whole, as any other: the program keeps none of it. From a
// file, written piece by piece to spare the test's own memory.
TEST(PathCheckLongestString, JudgesTheRestOfTheWord)
{
    const std::size_t longest = std::string().max_size();
    if (longest >= std::size_t{1} << 31)
        GTEST_SKIP() << "a string here holds " << longest
                     << " bytes, more than a word this test can write";
    const harness::Fixture fixture;
    const auto path = fixture.root / "word";
    const std::string piece = letters(std::size_t{1} << 20);
    for (const auto &[count, tail, warns] : std::vector<std::tuple<std::size_t, std::string, bool>>{
             {longest - 1, "..\n", true}, // the first full stop is the longest string's last byte
             {longest, "..\n", true},
             {longest, " ../x\n", false},
         }) {
        {
            std::ofstream file(path, std::ios::binary);
            std::size_t left = count;
            for (; left >= piece.size(); left -= piece.size())
                file << piece;
            file << piece.substr(0, left) << tail;
            ASSERT_TRUE(file.flush()) << "writing " << path;
        }
        auto inv = dotWarden("");
        inv.inputPath = path.string();
        inv.timeoutSeconds = 120;
        EXPECT_TRUE(harness::matches(harness::run(inv), {prompt, warns ? warning : ""}, inv))
            << count << " letters, then " << harness::escape(tail);
    }
}

// Calls that fail only for a moment, or for the one write alone: a full
// non-blocking output is waited out and then written, a read that a stop and
// a continue cut short (a socket with a receive timeout returns EINTR then,
// with no handler installed) is made again, and a write past the file-size
// limit fails as any other write does, instead of ending the program.
using harness::with;
using Inv = harness::Invocation;

const std::vector<harness::Scenario> passings = {
    {"stdout full for a moment",
     with(dotWarden("../x\n"), [](Inv &i) { i.out = Sink::fullNonBlocking; }),
     {prompt, warning}},
    {"stderr full for a moment",
     with(dotWarden("../x\n"), [](Inv &i) { i.err = Sink::fullNonBlocking; }),
     {prompt, warning}},
    {"stdout a file at its size limit",
     with(dotWarden("../x\n"),
          [](Inv &i) {
              i.out = Sink::file;
              i.limits[RLIMIT_FSIZE] = 0;
          }),
     {"", warning}},
    {"both in a file that reaches its size limit in the prompt",
     with(dotWarden("../x\n"),
          [](Inv &i) {
              i.merged = true;
              i.limits[RLIMIT_FSIZE] = 10;
          }),
     {prompt.substr(0, 10), ""}},
    {"a read cut short by a stop, marker across it",
     with(dotWarden("a."),
          [](Inv &i) {
              i.source = Source::socket;
              i.receiveTimeout = 60;
              i.lateInput = "./x";
              i.stopInPause = true;
          }),
     {prompt, warning}},
    {"a read cut short by a stop, a safe word",
     with(dotWarden("abc"),
          [](Inv &i) {
              i.source = Source::socket;
              i.receiveTimeout = 60;
              i.lateInput = "def";
              i.stopInPause = true;
          }),
     {prompt, ""}},
};

class PathCheckPassing : public testing::TestWithParam<harness::Scenario> {};

TEST_P(PathCheckPassing, LosesNothing)
{
    const harness::Scenario &p = GetParam();
    EXPECT_TRUE(harness::matches(harness::run(p.invocation), p.expected, p.invocation));
}

INSTANTIATE_TEST_SUITE_P(Calls, PathCheckPassing, testing::ValuesIn(passings), harness::CaseName{});

// While input is late the program sleeps, and costs no processor time.
TEST(PathCheckPause, CostsNoProcessorTime)
{
    harness::expectPauseCostsNoProcessorTime(dotWarden("abc."), "./x\n", {prompt, warning});
}

} // namespace
