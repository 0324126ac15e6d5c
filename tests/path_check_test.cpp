// DotWarden, driven through its standard streams.
#include "harness.hpp"
#include "texts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

const std::string prompt = texts::dotWardenPrompt;
const std::string warning = texts::warning;

harness::Invocation dotWarden(const std::string &input)
{
    harness::Invocation inv;
    inv.program = DOTWARDEN;
    inv.input.bytes = input;
    return inv;
}

// A row in which DotWarden, given `inv`, prompts and warns, or prompts alone.
harness::Case warns(const char *name, harness::Invocation inv)
{
    return {name, std::move(inv), {prompt, warning}};
}

harness::Case passes(const char *name, harness::Invocation inv)
{
    return {name, std::move(inv), {prompt, ""}};
}

harness::Case warns(const char *name, const std::string &input)
{
    return warns(name, dotWarden(input));
}

harness::Case passes(const char *name, const std::string &input)
{
    return passes(name, dotWarden(input));
}

// Every row: the prompt on stdout and nothing after it, the warning line on
// stderr exactly when the first word holds "..", exit 0.
const std::vector<harness::Case> cases = {
    warns("marker at the start", "../x\n"),
    warns("marker inside a name", "a..b\n"),
    warns("marker at the end", "dir/..\n"),
    warns("three full stops warn once", ".../x\n"),
    warns("a long run of full stops warns once", "a........b/....\n"),
    warns("many markers warn once", "../../../etc/passwd\n"),
    passes("a single full stop", ".\n"),
    passes("dot slash", "./x\n"),
    passes("full stops apart", "a.b/.c/d./.e\n"),
    passes("marker only in the second word", "safe ../x\n"),
    passes("marker only on the second line", "safe\n../x\n"),
    warns("leading blanks and empty lines", "   \n\n\t ../etc\n"),
    passes("leading blanks before a safe path", "  \n\n  ./ok\n"),
    passes("percent-encoded full stops", "%2e%2e/x\n"),
    passes("mixed encoded and plain full stop", ".%2e/x\n"),
    passes("backslashed full stops", "\\.\\./x\n"),
    passes("empty input", ""),
    passes("whitespace only", " \t\n\v\f\r\n"),
    warns("last word without a newline", "../x"),
    passes("safe last word without a newline", "x"),
    warns("zero byte before the marker", "a\0../b\n"s),
    passes("zero byte alone", "\0\n"s),
    warns("carriage return ends the word", "..\r\n"),
    passes("marker after a carriage return is a second word", "x\r..\n"),
    passes("vertical tab ends the word", "x\v..\n"),
    passes("form feed ends the word", "x\f..\n"),
    passes("tab ends the word", "x\t..\n"),
    warns("high-bit bytes belong to the word", "\xc3\xa9..\n"),
    warns("no-break space is not whitespace", "x\xc2\xa0..\n"),
    warns("Latin-1 no-break space is not whitespace", "x\xa0..\n"),
    passes("marker split by a zero byte", ".\0.\n"s),
    warns("a long word with the marker at its end", std::string(1 << 20, 'a') + "..\n"),
    passes("a long word without the marker", harness::repeat("./", 1 << 19) + "x"),
};

using harness::Source;

class PathCheck : public testing::TestWithParam<harness::Case> {};

TEST_P(PathCheck, WarnsExactlyWhenTheFirstWordHoldsTheMarker)
{
    const harness::Case &c = GetParam();
    auto inv = c.invocation;
    harness::expectApartAndMerged(inv, c.expected);
    // A file on standard input is read ahead of its word; the verdict is the same.
    inv.input.source = Source::file;
    harness::expectApartAndMerged(inv, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Inputs, PathCheck, testing::ValuesIn(cases), harness::CaseName{});

// Arguments are ignored: they are neither the path nor a reason to refuse.
TEST(PathCheckArguments, AreIgnored)
{
    auto inv = dotWarden("safe\n");
    inv.args = {"../x", "--help"};
    harness::expectApartAndMerged(inv, {prompt, ""});
    inv.input.bytes = "../x\n";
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

using harness::Sink;
using harness::withStreams;

// Several MiB, so that the read goes on well after the prompt's write, and
// the warning's comes after it.
const std::string longWord(std::size_t{4} << 20, 'a');

// A stream that cannot be written or read, or whose reader has gone, changes
// nothing else: the writes that can still happen happen, nothing is reported,
// and the exit status is 0.
const std::vector<harness::Case> faults = {
    {"stdout closed",
     withStreams(dotWarden("../x\n"), Source::pipe, Sink::closed, Sink::capture),
     {"", warning}},
    {"stdout closed, safe path",
     withStreams(dotWarden("ok\n"), Source::pipe, Sink::closed, Sink::capture),
     {"", ""}},
    {"stdout on a full device",
     withStreams(dotWarden("../x\n"), Source::pipe, Sink::full, Sink::capture),
     {"", warning}},
    {"stderr on a full device",
     withStreams(dotWarden("../x\n"), Source::pipe, Sink::capture, Sink::full),
     {prompt, ""}},
    {"stderr closed",
     withStreams(dotWarden("../x\n"), Source::pipe, Sink::capture, Sink::closed),
     {prompt, ""}},
    {"stdin closed",
     withStreams(dotWarden(""), Source::closed, Sink::capture, Sink::capture),
     {prompt, ""}},
    {"everything closed",
     withStreams(dotWarden(""), Source::closed, Sink::closed, Sink::closed),
     {"", ""}},
    {"stdout's reader gone",
     withStreams(dotWarden("../x\n"), Source::pipe, Sink::brokenPipe, Sink::capture),
     {"", warning}},
    {"stdout's reader gone, safe path",
     withStreams(dotWarden("ok\n"), Source::pipe, Sink::brokenPipe, Sink::capture),
     {"", ""}},
    {"stderr's reader gone",
     withStreams(dotWarden("../x\n"), Source::pipe, Sink::capture, Sink::brokenPipe),
     {prompt, ""}},
    {"both readers gone",
     withStreams(dotWarden("../x\n"), Source::pipe, Sink::brokenPipe, Sink::brokenPipe),
     {"", ""}},
    {"stdout's reader gone, long word",
     withStreams(dotWarden(longWord + "..\n"), Source::pipe, Sink::brokenPipe, Sink::capture),
     {"", warning}},
    {"stderr's reader gone, long word",
     withStreams(dotWarden(longWord + "..\n"), Source::pipe, Sink::capture, Sink::brokenPipe),
     {prompt, ""}},
};

class PathCheckFault : public testing::TestWithParam<harness::Case> {};

TEST_P(PathCheckFault, IsNotReportedAndExitsZero)
{
    EXPECT_TRUE(harness::runsAsExpected(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Streams, PathCheckFault, testing::ValuesIn(faults), harness::CaseName{});

// Under a memory limit, an endless word that holds the marker draws the
// warning: nothing of the word is kept, and the marker ends the reading.
TEST(PathCheckMemory, RunningOutWhileReadingStillWarns)
{
    if (const char *why = harness::noMemoryLimit(RLIMIT_AS))
        GTEST_SKIP() << why;
    auto inv = dotWarden("../");
    inv.input.endless = std::string(4096, 'a');
    inv.limits[RLIMIT_AS] = rlim_t{96} << 20;
    inv.timeoutSeconds = 60;
    EXPECT_TRUE(harness::matches(harness::run(inv), {prompt, warning}, inv));

    // A file larger than the limit is read in the same memory as a pipe.
    inv.input.bytes =
        "../" + std::string(static_cast<std::size_t>(inv.limits.at(RLIMIT_AS)) + (1 << 20), 'a');
    inv.input.endless.clear();
    inv.input.source = Source::file;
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
        input += c == '*' ? letters(static_cast<std::size_t>(limit)) : std::string(1, c);
    return input;
}

const std::vector<harness::Case> memoryCases = {
    warns("marker at the end of the word", "**..\n"),
    warns("marker in the middle of the rest", "*/../*\n"),
    warns("marker after a zero byte in the rest", "**\0..\n"s),
    warns("marker at the end of input", "**.."),
    passes("no marker", "**\n"),
    passes("no marker and no newline", "**"),
    passes("marker only in the second word", "** ../x\n"),
    passes("marker only after a tab", "**\t..\n"),
};

class PathCheckMemoryRest : public testing::TestWithParam<harness::Case> {};

TEST_P(PathCheckMemoryRest, JudgesTheWholeWord)
{
    if (const char *why = harness::noMemoryLimit(RLIMIT_AS))
        GTEST_SKIP() << why;
    const harness::Case &c = GetParam();
    auto inv = c.invocation;
    inv.input.bytes = expandStars(inv.input.bytes, memoryLimit);
    inv.limits[RLIMIT_AS] = memoryLimit;
    inv.timeoutSeconds = 60;
    EXPECT_TRUE(harness::matches(harness::run(inv), c.expected, inv));
    inv.input.source = Source::file;
    EXPECT_TRUE(harness::matches(harness::run(inv), c.expected, inv));
}

INSTANTIATE_TEST_SUITE_P(Inputs, PathCheckMemoryRest, testing::ValuesIn(memoryCases),
                         harness::CaseName{});

// Where one read ends and the next begins, from a file under a memory limit.
// The program reads a file 8 KiB at a time, so reads meet at every multiple
// of 8 KiB, and it keeps only the last byte of one read to judge with the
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
    inv.input.source = Source::file;
    inv.timeoutSeconds = 60;
    for (const auto &[before, after, drawsWarning] :
         std::vector<std::tuple<std::string, std::string, bool>>{
             {".", ".", true}, {".", "a", false}, {"a", ".", false}}) {
        inv.input.bytes = letters(at - 1);
        inv.input.bytes += before + after;
        inv.input.bytes += letters(word - at - 1) + "\n";
        EXPECT_TRUE(harness::matches(harness::run(inv), {prompt, drawsWarning ? warning : ""}, inv))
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
// From a sequenced-packet or a datagram socket each read takes one record,
// of which the kernel drops whatever lies past the 8 KiB that a read takes,
// as the page's CAVEATS say: a marker 8,000 bytes into a record of 100,000
// is read, and one at 9,000 is never read.
harness::Invocation through(Source source, const std::string &input, const std::string &late = "")
{
    auto inv = dotWarden(input);
    inv.input.source = source;
    inv.input.late = late;
    return inv;
}

std::string recordWithTheMarkerAt(std::size_t at)
{
    const std::size_t length = 100000;
    return letters(at) + ".." + letters(length - at - 2);
}

const std::vector<harness::Case> endings = {
    warns("hang-up after the marker", through(Source::terminal, "../x")),
    passes("hang-up after a safe word", through(Source::terminal, "safe")),
    warns("hang-up after a long word with the marker last",
          through(Source::terminal, letters(1 << 20) + "..")),
    passes("hang-up after a long safe word", through(Source::terminal, letters(1 << 20))),
    passes("hang-up with the marker only in the second word",
           through(Source::terminal, "safe ../x")),
    warns("reset after the marker", through(Source::socket, "../x")),
    passes("reset after a safe word", through(Source::socket, "safe")),
    warns("reset after a long word with the marker last",
          through(Source::socket, letters(1 << 20) + "..")),
    passes("reset with the marker only in the second word", through(Source::socket, "safe ../x")),
    warns("marker after the pause", through(Source::nonBlockingPipe, "abc", "/../etc\n")),
    warns("marker across the pause", through(Source::nonBlockingPipe, "abc.", "./etc\n")),
    warns("marker after a long part and the pause",
          through(Source::nonBlockingPipe, letters(1 << 20), "..")),
    warns("nothing before the pause", through(Source::nonBlockingPipe, "", "../x\n")),
    warns("blanks before the pause", through(Source::nonBlockingPipe, " \n\t", " ../x\n")),
    passes("safe word across the pause", through(Source::nonBlockingPipe, "abc", "def\n")),
    passes("the word ends after the pause", through(Source::nonBlockingPipe, "abc", " ../x\n")),
    passes("the word ends before the pause", through(Source::nonBlockingPipe, "abc\n", "../x\n")),
    warns("a record with the marker at 8,000",
          through(Source::packets, recordWithTheMarkerAt(8000))),
    passes("a record with the marker at 9,000",
           through(Source::packets, recordWithTheMarkerAt(9000))),
    warns("a datagram with the marker at 8,000",
          through(Source::datagrams, recordWithTheMarkerAt(8000))),
    passes("a datagram with the marker at 9,000",
           through(Source::datagrams, recordWithTheMarkerAt(9000))),
};

class PathCheckEnding : public testing::TestWithParam<harness::Case> {};

TEST_P(PathCheckEnding, JudgesEveryByteRead)
{
    const harness::Case &c = GetParam();
    if (const auto why = harness::cannotRunHere(c.invocation); !why.empty())
        GTEST_SKIP() << why;
    harness::expectApartAndMerged(c.invocation, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Sources, PathCheckEnding, testing::ValuesIn(endings), harness::CaseName{});

// The same endings under every limit on memory from the lowest at which the
// program starts to 2 MiB above it: since it keeps nothing of the word, the
// least memory it can start with is enough for every verdict.
TEST_P(PathCheckEnding, UnderTheLowestLimit)
{
    // Beside a loaded machine with few processors, a long word through a
    // terminal takes its time.
    auto inv = GetParam().invocation;
    inv.timeoutSeconds = 300;
    for (const auto limit : {RLIMIT_AS, RLIMIT_DATA})
        harness::expectUnderEveryLimit(inv, limit, GetParam().expected, rlim_t{2} << 20);
}

// The same endings under a memory limit, with words longer than the limit
// (each * stands for the limit's worth of letters, as above): every byte read
// before the error is judged, and a pause does not end the word. The limit is
// lower than above, since every byte goes through a terminal or a connection;
// the program, even with the shared runtimes, starts within half of it.
const rlim_t endingLimit = rlim_t{16} << 20;

const std::vector<harness::Case> memoryEndings = {
    warns("hang-up after the marker", through(Source::terminal, "**..")),
    passes("hang-up after a safe word", through(Source::terminal, "**")),
    warns("reset after the marker", through(Source::socket, "**..")),
    warns("reset after the marker in the middle", through(Source::socket, "*..*")),
    passes("reset after a safe word", through(Source::socket, "**")),
    warns("marker after the pause", through(Source::nonBlockingPipe, "**", "..\n")),
    warns("marker across the pause", through(Source::nonBlockingPipe, "**.", ".\n")),
    passes("safe word across the pause", through(Source::nonBlockingPipe, "**", "*\n")),
};

class PathCheckMemoryEnding : public testing::TestWithParam<harness::Case> {};

TEST_P(PathCheckMemoryEnding, JudgesEveryByteRead)
{
    if (const char *why = harness::noMemoryLimit(RLIMIT_AS))
        GTEST_SKIP() << why;
    auto inv = GetParam().invocation;
    inv.input.bytes = expandStars(inv.input.bytes, endingLimit);
    inv.input.late = expandStars(inv.input.late, endingLimit);
    inv.limits[RLIMIT_AS] = endingLimit;
    inv.timeoutSeconds = 120;
    harness::expectApartAndMerged(inv, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Sources, PathCheckMemoryEnding, testing::ValuesIn(memoryEndings),
                         harness::CaseName{});

// Under any limit on memory at which the program starts at all, it writes
// its prompt and its verdict and exits 0, never by a signal: once started, it
// asks for no more memory, whatever the word. The rows of 15 to 17 bytes lie
// about the longest text a string holds without allocating, which once
// mattered here.
harness::Invocation fromFile(const std::string &input)
{
    auto inv = dotWarden(input);
    inv.input.source = Source::file;
    return inv;
}

const std::vector<harness::Case> squeezes = {
    warns("a short word with the marker", "../x\n"),
    passes("a short safe word", "ok\n"),
    passes("no word", ""),
    warns("15 bytes with the marker last", letters(13) + "..\n"),
    warns("16 bytes with the marker across the 15th", letters(14) + "..\n"),
    warns("17 bytes with the marker after the 15th", letters(15) + "..\n"),
    warns("a long word with the marker last", letters(20000) + "..\n"),
    warns("a long word with the marker first", "..x" + letters(20000) + "\n"),
    passes("a long safe word", letters(20000) + "\n"),
    warns("a long word from a file, marker last", fromFile(letters(20000) + "..\n")),
    passes("a long safe word from a file", fromFile(letters(20000) + "\n")),
};

class PathCheckSqueeze : public testing::TestWithParam<harness::Case> {};

TEST_P(PathCheckSqueeze, UnderEveryAddressSpaceLimit)
{
    harness::expectUnderEveryLimit(GetParam().invocation, RLIMIT_AS, GetParam().expected);
}

TEST_P(PathCheckSqueeze, UnderEveryDataLimit)
{
    harness::expectUnderEveryLimit(GetParam().invocation, RLIMIT_DATA, GetParam().expected);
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
        auto inv = fromFile("");
        inv.input.path = name;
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
    for (const auto &[count, tail, drawsWarning] :
         std::vector<std::tuple<std::size_t, std::string, bool>>{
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
        auto inv = fromFile("");
        inv.input.path = path.string();
        inv.timeoutSeconds = 120;
        EXPECT_TRUE(harness::matches(harness::run(inv), {prompt, drawsWarning ? warning : ""}, inv))
            << count << " letters, then " << harness::escape(tail);
    }
}

// Calls that fail only for a moment, or for the one write alone: a full
// non-blocking output is waited out and then written; a read or a write
// that a stop and a continue cut short is made again (a socket with a
// receive or a send timeout returns EINTR then, with no handler installed;
// the write goes to a full connection that no one reads until the program,
// waiting in it, has been stopped and continued); and a write past the
// file-size limit fails as any other write does, instead of ending the
// program.
using harness::with;
using Inv = harness::Invocation;

const std::vector<harness::Case> passings = {
    {"stdout full for a moment",
     with(dotWarden("../x\n"), [](Inv &i) { i.output.out = Sink::fullNonBlocking; }),
     {prompt, warning}},
    {"stderr full for a moment",
     with(dotWarden("../x\n"), [](Inv &i) { i.output.err = Sink::fullNonBlocking; }),
     {prompt, warning}},
    {"stdout a file at its size limit",
     with(dotWarden("../x\n"),
          [](Inv &i) {
              i.output.out = Sink::file;
              i.limits[RLIMIT_FSIZE] = 0;
          }),
     {"", warning}},
    {"both in a file that reaches its size limit in the prompt",
     with(dotWarden("../x\n"),
          [](Inv &i) {
              i.output.merged = true;
              i.limits[RLIMIT_FSIZE] = 10;
          }),
     {prompt.substr(0, 10), ""}},
    {"a read cut short by a stop, marker across it",
     with(through(Source::socket, "a.", "./x"),
          [](Inv &i) {
              i.input.receiveTimeout = 60;
              i.input.stopInPause = true;
          }),
     {prompt, warning}},
    {"a read cut short by a stop, a safe word",
     with(through(Source::socket, "abc", "def"),
          [](Inv &i) {
              i.input.receiveTimeout = 60;
              i.input.stopInPause = true;
          }),
     {prompt, ""}},
    {"the prompt's write cut short by a stop",
     with(dotWarden("../x\n"),
          [](Inv &i) {
              i.output.out = Sink::fullSocket;
              i.output.stopInWrite = true;
          }),
     {prompt, warning}},
    {"the warning's write cut short by a stop",
     with(dotWarden("../x\n"),
          [](Inv &i) {
              i.output.err = Sink::fullSocket;
              i.output.stopInWrite = true;
          }),
     {prompt, warning}},
};

class PathCheckPassing : public testing::TestWithParam<harness::Case> {};

TEST_P(PathCheckPassing, LosesNothing)
{
    EXPECT_TRUE(harness::runsAsExpected(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Calls, PathCheckPassing, testing::ValuesIn(passings), harness::CaseName{});

// What follows the word stays in a regular file for the next reader, from
// the blank after the word; where a marker settles the verdict before the
// word ends, from the end of the read that held it, a read from a file
// taking 8 KiB. A pipe keeps nothing that the program has read.
harness::Invocation leavingRest(const std::string &input, Source source = Source::file)
{
    auto inv = dotWarden(input);
    inv.input.source = source;
    inv.input.collectUnread = true;
    return inv;
}

const std::vector<harness::Case> rests = {
    {"a safe word and the rest of the line",
     leavingRest("safe rest\n"),
     {prompt, "", 0, " rest\n"}},
    {"a marker and the rest of the line",
     leavingRest("../x rest\n"),
     {prompt, warning, 0, " rest\n"}},
    {"blanks, a word and the next line",
     leavingRest(" \n\tsafe\nnext\n"),
     {prompt, "", 0, "\nnext\n"}},
    {"a marker first in a word longer than a read",
     leavingRest(".." + letters(20000) + " rest\n"),
     {prompt, warning, 0, letters(20002 - 8192) + " rest\n"}},
    {"a safe word and the rest of the line through a pipe",
     leavingRest("safe rest\n", Source::pipe),
     {prompt, "", 0, ""}},
};

class PathCheckRest : public testing::TestWithParam<harness::Case> {};

TEST_P(PathCheckRest, StaysInAFileForTheNextReader)
{
    EXPECT_TRUE(harness::runsAsExpected(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Inputs, PathCheckRest, testing::ValuesIn(rests), harness::CaseName{});

// What the kernel hands over at once is read whole: a line typed at a
// terminal, whose next line stays there for the next reader, and of which
// the terminal keeps 4,095 bytes, as consoletrio(7) says; a pipe's
// packets, with a marker across two of them. A file open for direct I/O,
// whose reads the kernel refuses unless they go to aligned memory in whole
// blocks from a block's start, is judged as any other, from where an earlier
// reader left it too, and what follows the word stays there; a warning to
// one goes out whole, and each file's flags are as they were. An empty datagram reads as nothing,
// which is the end of the input.
harness::Invocation typed(const std::string &lines)
{
    return with(leavingRest(lines, Source::typing), [](Inv &) {});
}

harness::Invocation direct(harness::Invocation inv)
{
    inv.input.flags = O_DIRECT;
    return inv;
}

const std::vector<harness::Case> units = {
    {"a typed line, then the next", typed("safe rest\n../x\n"), {prompt, "", 0, "../x\n"}},
    {"a typed line with the marker", typed("../x rest\n"), {prompt, warning, 0, ""}},
    {"a typed line of 4,095 bytes, the marker last",
     typed(letters(4093) + "..\n"),
     {prompt, warning, 0, ""}},
    {"a typed line with the marker past its 4,095 bytes",
     typed(letters(4094) + "..\n"),
     {prompt, "", 0, ""}},
    warns("a marker across two packets", through(Source::packetPipe, "ab.", "./x\n")),
    {"a file open for direct I/O",
     direct(leavingRest("../x rest\n")),
     {prompt, warning, 0, " rest\n"}},
    {"a file open for direct I/O, from the middle of a block",
     with(direct(leavingRest("safe ../x rest\n")), [](Inv &i) { i.input.from = 5; }),
     {prompt, warning, 0, " rest\n"}},
    {"a marker first in a word longer than a read, in a file open for direct I/O",
     direct(leavingRest(".." + letters(20000) + " rest\n")),
     {prompt, warning, 0, letters(20002 - 8192) + " rest\n"}},
    warns("stderr a file open for direct I/O", with(dotWarden("../x\n"),
                                                    [](Inv &i) {
                                                        i.output.err = Sink::file;
                                                        i.output.errFlags = O_DIRECT;
                                                    })),
    {"both in a file open for direct I/O",
     with(dotWarden("../x\n"),
          [](Inv &i) {
              i.output.merged = true;
              i.output.outFlags = O_DIRECT;
          }),
     {prompt + warning, ""}},
    passes("a datagram after an empty one",
           with(through(Source::datagrams, "../x\n"), [](Inv &i) { i.input.records = {""}; })),
};

class PathCheckUnit : public testing::TestWithParam<harness::Case> {};

// As built and as the copy linked with the shared runtimes.
TEST_P(PathCheckUnit, IsReadWhole)
{
    if (const auto why = harness::cannotRunHere(GetParam().invocation); !why.empty())
        GTEST_SKIP() << why;
    for (const std::string &program : harness::builds(DOTWARDEN, SHARED_DOTWARDEN)) {
        harness::Case row = GetParam();
        row.invocation.program = program;
        EXPECT_TRUE(harness::runsAsExpected(row));
    }
}

INSTANTIATE_TEST_SUITE_P(Units, PathCheckUnit, testing::ValuesIn(units), harness::CaseName{});

// A pipe in packet mode makes packets of at most a page of each write, and
// a read of 8 KiB takes only the start of a larger one: with 4 KiB pages a
// marker 9,000 bytes into one write comes in its third packet and is read;
// with 64 KiB pages it lies past the 8 KiB that a read takes of the write's
// one packet, and is never read.
TEST(PathCheckPacket, AReadTakesEightKiBOfAPacketAsLargeAsAPage)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t at = 9000;
    const bool read = at % page + 2 <= 8192;
    for (const std::string &program : harness::builds(DOTWARDEN, SHARED_DOTWARDEN)) {
        const auto inv = with(through(Source::packetPipe, letters(at) + "../x\n"),
                              [&program](Inv &i) { i.program = program; });
        EXPECT_TRUE(harness::matches(harness::run(inv), {prompt, read ? warning : ""}, inv))
            << "with pages of " << page << " bytes";
    }
}

// While input is late the program sleeps, and costs no processor time.
TEST(PathCheckPause, CostsNoProcessorTime)
{
    harness::expectPauseCostsNoProcessorTime(dotWarden("abc."), "./x\n", {prompt, warning});
}

// The warning is one write, so that it stays one line wherever others'
// writes meet it: a pipe that several programs share takes a write of up to
// PIPE_BUF bytes whole, and a log that reads a socket of records keeps each
// write as one message. Standard error is such a socket here, whose records
// show each write as it was made, whatever the timing; two programs racing
// into one pipe would show a split line only when the scheduler cuts
// between the writes, and a trace of the calls needs strace, which the
// suite may not have. After a long word too, when the warning comes last.
TEST(PathCheckWarning, IsOneWrite)
{
    for (const std::string &input : {"../x\n"s, longWord + "..\n"}) {
        const auto inv = with(dotWarden(input), [](Inv &i) { i.output.err = Sink::packets; });
        const harness::Outcome outcome = harness::run(inv);
        EXPECT_TRUE(harness::matches(outcome, {prompt, warning}, inv));
        EXPECT_EQ(outcome.errRecords, std::vector<std::string>{warning});
    }
}

} // namespace
