// WordEcho, driven through its standard streams.
#include "harness.hpp"
#include "texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

const std::string prompt = texts::wordEchoPrompt;

harness::Invocation wordEcho(const std::string &input)
{
    harness::Invocation inv;
    inv.program = WORDECHO;
    inv.input.bytes = input;
    return inv;
}

// A row in which WordEcho, given `inv`, prompts and echoes `echo`.
harness::Case echoes(const char *name, harness::Invocation inv, const std::string &echo)
{
    return {name, std::move(inv), {prompt + echo, ""}};
}

harness::Case echoes(const char *name, const std::string &input, const std::string &echo)
{
    return echoes(name, wordEcho(input), echo);
}

const std::string bytes55 = harness::repeat("0123456789", 5) + "abcde";

// Every row: the prompt, then the echo and nothing after it, on stdout;
// nothing on stderr; exit 0.
const std::vector<harness::Case> cases = {
    echoes("a word and Enter", "hello\n", "hello"),
    echoes("a last word without a newline", "end", "end"),
    echoes("leading blanks and empty lines", "   \n\n\t word\n", "word"),
    echoes("two words echo the first", "two words\n", "two"),
    echoes("the second line stays unread", "first\nsecond\n", "first"),
    echoes("per cent signs and backslashes", "%s%n%d%%\\n\\\\$!'\"\n", "%s%n%d%%\\n\\\\$!'\""),
    echoes("other punctuation", "<>&|;`*?[]{}()#~^=+,:@-_./\n", "<>&|;`*?[]{}()#~^=+,:@-_./"),
    echoes("exactly 55 bytes", bytes55 + "\n", bytes55),
    echoes("exactly 55 bytes at the end of input", bytes55, bytes55),
    echoes("56 bytes echo the first 55", bytes55 + "X\n", bytes55),
    echoes("leading blanks, then more than 55 bytes", "  \t " + bytes55 + "XYZ next\n", bytes55),
    echoes("53 bytes, a blank and another word", bytes55.substr(0, 53) + " next\n",
           bytes55.substr(0, 53)),
    echoes("far more than 55 bytes", bytes55 + std::string(100000, 'Y') + "\n", bytes55),
    echoes("a long word then another", bytes55 + "ZZ next\n", bytes55),
    echoes("a zero byte ends the echo", "ab\0cd\n"s, "ab"),
    echoes("a word that starts with a zero byte", "\0abc\n"s, ""),
    echoes("a multi-byte character across the 55th byte", std::string(54, 'a') + "\xc3\xa9\n",
           std::string(54, 'a') + "\xc3"),
    echoes("high-bit bytes", "\xff\xfe\x80\xc2\xa0\n", "\xff\xfe\x80\xc2\xa0"),
    echoes("empty input", "", ""),
    echoes("whitespace only", " \t\n\v\f\r\n", ""),
    echoes("a carriage return before the newline", "word\r\n", "word"),
    echoes("a carriage return inside the line", "one\rtwo\n", "one"),
    echoes("vertical tab and form feed end the word", "a\vb\fc\n", "a"),
};

class WordEchoCase : public testing::TestWithParam<harness::Case> {};

TEST_P(WordEchoCase, EchoesTheFirstWordByteForByte)
{
    harness::expectApartAndMerged(GetParam().invocation, GetParam().expected);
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

using harness::Sink;
using harness::Source;
using harness::withStreams;

// Several MiB: the echo is written after the word's first part is read, and
// the rest is left unread.
const std::string longWord(std::size_t{4} << 20, 'w');

// A stream that cannot be written or read, or whose reader has gone, changes
// nothing else: nothing is reported and the exit status is 0.
const std::vector<harness::Case> faults = {
    {"stdout closed",
     withStreams(wordEcho("word\n"), Source::pipe, Sink::closed, Sink::capture),
     {"", ""}},
    {"stdout on a full device",
     withStreams(wordEcho("word\n"), Source::pipe, Sink::full, Sink::capture),
     {"", ""}},
    {"stderr on a full device",
     withStreams(wordEcho("word\n"), Source::pipe, Sink::capture, Sink::full),
     {prompt + "word", ""}},
    {"stdin closed",
     withStreams(wordEcho(""), Source::closed, Sink::capture, Sink::capture),
     {prompt, ""}},
    {"everything closed",
     withStreams(wordEcho(""), Source::closed, Sink::closed, Sink::closed),
     {"", ""}},
    {"stdout's reader gone",
     withStreams(wordEcho("word\n"), Source::pipe, Sink::brokenPipe, Sink::capture),
     {"", ""}},
    {"stderr's reader gone",
     withStreams(wordEcho("word\n"), Source::pipe, Sink::capture, Sink::brokenPipe),
     {prompt + "word", ""}},
    {"both readers gone",
     withStreams(wordEcho("word\n"), Source::pipe, Sink::brokenPipe, Sink::brokenPipe),
     {"", ""}},
    {"stdout's reader gone, long word",
     withStreams(wordEcho(longWord + "\n"), Source::pipe, Sink::brokenPipe, Sink::capture),
     {"", ""}},
    {"stderr's reader gone, long word",
     withStreams(wordEcho(longWord + "\n"), Source::pipe, Sink::capture, Sink::brokenPipe),
     {prompt + longWord.substr(0, 55), ""}},
};

class WordEchoFault : public testing::TestWithParam<harness::Case> {};

TEST_P(WordEchoFault, IsNotReportedAndExitsZero)
{
    EXPECT_TRUE(harness::runsAsExpected(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Streams, WordEchoFault, testing::ValuesIn(faults), harness::CaseName{});

// Under any limit on memory at which the program starts at all, it writes
// its prompt and the echo and exits 0, never by a signal.
const std::vector<harness::Case> squeezes = {
    echoes("a word", "word\n", "word"),
    echoes("no word", "", ""),
    echoes("a long word", std::string(20000, 'w') + "\n", std::string(55, 'w')),
};

class WordEchoSqueeze : public testing::TestWithParam<harness::Case> {};

TEST_P(WordEchoSqueeze, UnderEveryAddressSpaceLimit)
{
    harness::expectUnderEveryLimit(GetParam().invocation, RLIMIT_AS, GetParam().expected);
}

TEST_P(WordEchoSqueeze, UnderEveryDataLimit)
{
    harness::expectUnderEveryLimit(GetParam().invocation, RLIMIT_DATA, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Inputs, WordEchoSqueeze, testing::ValuesIn(squeezes), harness::CaseName{});

// An endless word: the first 55 bytes come back and the program does not
// wait for the word to end.
TEST(WordEchoEndless, EchoesTheFirst55BytesAndExits)
{
    auto inv = wordEcho("");
    inv.input.endless = "0123456789";
    inv.timeoutSeconds = 10;
    const std::string first55 = harness::repeat("0123456789", 5) + "01234";
    EXPECT_TRUE(harness::matches(harness::run(inv), {prompt + first55, ""}, inv));
}

// Calls that fail only for a moment, or for the one write alone: a full
// non-blocking output is waited out and then written; input that is late on
// a non-blocking pipe or cut short by a stop and a continue (a socket with a
// receive timeout returns EINTR then, with no handler installed) is waited
// for, as from a blocking pipe; a write to a full connection with a send
// timeout that a stop and a continue cut short is made again once there is
// room; and a write past the file-size limit fails as any other write does,
// instead of ending the program. Once 55 bytes are in, nothing more is read,
// as in { printf '%055d' 0; sleep 1; echo next; } | { WordEcho; echo; cat; }
// which must end at once and leave next for cat: the pipe stays open, with
// nothing more on it, until the program has ended, and only then is the
// rest written, for the next reader. From a file the rest stays there.
using harness::with;
using Inv = harness::Invocation;

const std::string zeros55(55, '0');

// From a file, whose rest is read once the program has ended.
harness::Invocation fileLeavingRest(const std::string &input)
{
    return with(wordEcho(input), [](Inv &i) {
        i.input.source = Source::file;
        i.input.collectUnread = true;
    });
}

const std::vector<harness::Case> passings = {
    {"stdout full for a moment",
     with(wordEcho("hello\n"), [](Inv &i) { i.output.out = Sink::fullNonBlocking; }),
     {prompt + "hello", ""}},
    {"stdout a file that reaches its size limit in the prompt",
     with(wordEcho("hello\n"),
          [](Inv &i) {
              i.output.out = Sink::file;
              i.limits[RLIMIT_FSIZE] = 10;
          }),
     {prompt.substr(0, 10), ""}},
    {"stdout a file that reaches its size limit in the echo",
     with(wordEcho("hello\n"),
          [](Inv &i) {
              i.output.out = Sink::file;
              i.limits[RLIMIT_FSIZE] = prompt.size() + 2;
          }),
     {prompt + "he", ""}},
    {"late input on a non-blocking pipe",
     with(wordEcho("hel"),
          [](Inv &i) {
              i.input.source = Source::nonBlockingPipe;
              i.input.late = "lo world\n";
          }),
     {prompt + "hello", ""}},
    {"the word ends at a blank after the pause",
     with(wordEcho("hel"),
          [](Inv &i) {
              i.input.source = Source::nonBlockingPipe;
              i.input.late = " lo world\n";
          }),
     {prompt + "hel", ""}},
    {"nothing but blanks before the pause",
     with(wordEcho(" \n\t"),
          [](Inv &i) {
              i.input.source = Source::nonBlockingPipe;
              i.input.late = " hello\n";
          }),
     {prompt + "hello", ""}},
    {"late input past the 55th byte",
     with(wordEcho(bytes55.substr(0, 50)),
          [](Inv &i) {
              i.input.source = Source::nonBlockingPipe;
              i.input.late = bytes55.substr(50) + "XYZ\n";
          }),
     {prompt + bytes55, ""}},
    {"54 bytes, a pause, then the 55th",
     with(wordEcho(bytes55.substr(0, 54)),
          [](Inv &i) {
              i.input.source = Source::nonBlockingPipe;
              i.input.late = bytes55.substr(54) + "XYZ\n";
          }),
     {prompt + bytes55, ""}},
    {"a read cut short by a stop",
     with(wordEcho("hel"),
          [](Inv &i) {
              i.input.source = Source::socket;
              i.input.receiveTimeout = 60;
              i.input.late = "lo";
              i.input.stopInPause = true;
          }),
     {prompt + "hello", ""}},
    {"the prompt's write cut short by a stop",
     with(wordEcho("hello\n"),
          [](Inv &i) {
              i.output.out = Sink::fullSocket;
              i.output.stopInWrite = true;
          }),
     {prompt + "hello", ""}},
    {"55 bytes on a pipe that stays open",
     with(wordEcho(zeros55),
          [](Inv &i) {
              i.input.late = "next\n";
              i.input.lateAfterEnd = true;
              i.input.collectUnread = true;
          }),
     {prompt + zeros55, "", 0, "next\n"}},
    {"55 bytes and more in a file",
     fileLeavingRest(zeros55 + "next\n"),
     {prompt + zeros55, "", 0, "next\n"}},
    {"a word and the rest of the line in a file",
     fileLeavingRest("hello world\n"),
     {prompt + "hello", "", 0, " world\n"}},
    {"a word and a rest longer than a read in a file",
     fileLeavingRest("hello " + std::string(10000, 'r') + "\n"),
     {prompt + "hello", "", 0, " " + std::string(10000, 'r') + "\n"}},
    {"blanks, a word and the next line in a file",
     fileLeavingRest(" \n\thello\nnext\n"),
     {prompt + "hello", "", 0, "\nnext\n"}},
};

class WordEchoPassing : public testing::TestWithParam<harness::Case> {};

TEST_P(WordEchoPassing, LosesNothing)
{
    EXPECT_TRUE(harness::runsAsExpected(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Calls, WordEchoPassing, testing::ValuesIn(passings), harness::CaseName{});

// While input is late the program sleeps, and costs no processor time.
TEST(WordEchoPause, CostsNoProcessorTime)
{
    harness::expectPauseCostsNoProcessorTime(wordEcho("hel"), "lo\n", {prompt + "hello", ""});
}

// From a sequenced-packet or a datagram socket each read takes one record,
// up to the 8 KiB that a read takes; the kernel drops the rest of the record,
// as the page's CAVEATS say. So a word after 60 blanks or 8,000 is echoed,
// and one after 9,000 is never read. An empty record reads as nothing, which
// is the end of the input.
harness::Invocation inRecord(Source source, const std::string &record)
{
    return with(wordEcho(record), [source](Inv &i) { i.input.source = source; });
}

harness::Invocation afterAnEmptyRecord(Source source, const std::string &record)
{
    return with(inRecord(source, record), [](Inv &i) { i.input.records = {""}; });
}

const std::string sixtyBlanks(60, ' ');
const std::string blanks8000(8000, ' ');
const std::string blanks9000(9000, ' ');

const std::vector<harness::Case> records = {
    echoes("a word after 60 blanks in a record",
           inRecord(Source::packets, sixtyBlanks + "hello world\n"), "hello"),
    echoes("a word after 8,000 blanks in a record",
           inRecord(Source::packets, blanks8000 + "hello world\n"), "hello"),
    echoes("a word after 9,000 blanks in a record",
           inRecord(Source::packets, blanks9000 + "hello world\n"), ""),
    echoes("a record after an empty one", afterAnEmptyRecord(Source::packets, "hello\n"), ""),
    echoes("a word after 60 blanks in a datagram",
           inRecord(Source::datagrams, sixtyBlanks + "hello world\n"), "hello"),
    echoes("a word after 8,000 blanks in a datagram",
           inRecord(Source::datagrams, blanks8000 + "hello world\n"), "hello"),
    echoes("a word after 9,000 blanks in a datagram",
           inRecord(Source::datagrams, blanks9000 + "hello world\n"), ""),
    echoes("a datagram after an empty one", afterAnEmptyRecord(Source::datagrams, "hello\n"), ""),
};

class WordEchoRecord : public testing::TestWithParam<harness::Case> {};

// As built and as the copy linked with the shared runtimes.
TEST_P(WordEchoRecord, EchoesOnlyWhatItsReadTakes)
{
    for (const std::string &program : harness::builds(WORDECHO, SHARED_WORDECHO)) {
        auto inv = GetParam().invocation;
        inv.program = program;
        harness::expectApartAndMerged(inv, GetParam().expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Sockets, WordEchoRecord, testing::ValuesIn(records), harness::CaseName{});

// What the kernel hands over at once is read whole: a line typed at a
// terminal, whose rest would otherwise wait there for the next reader, the
// shell that started the program included, which would take it for a
// command; a pipe's packet, whose rest the kernel would drop. A read from a
// file open for direct I/O, which the kernel refuses unless it goes to
// aligned memory in whole blocks from a block's start, takes the word as any
// other, from where an earlier reader left it too; what follows the word
// stays there, a write to one goes out whole, and its flags are as they were.
harness::Invocation typed(const std::string &lines)
{
    return with(wordEcho(lines), [](Inv &i) {
        i.input.source = Source::typing;
        i.input.collectUnread = true;
    });
}

harness::Invocation direct(harness::Invocation inv)
{
    inv.input.flags = O_DIRECT;
    return inv;
}

const std::vector<harness::Case> units = {
    {"a typed line longer than the word",
     typed(std::string(60, 'a') + " touch /tmp/x\n"),
     {prompt + std::string(55, 'a'), "", 0, ""}},
    {"a typed line, then the next",
     typed("hello world\nnext\n"),
     {prompt + "hello", "", 0, "next\n"}},
    echoes("a packet with 60 blanks before the word",
           inRecord(Source::packetPipe, sixtyBlanks + "hello"), "hello"),
    echoes("a packet with 50 blanks before the word",
           inRecord(Source::packetPipe, std::string(50, ' ') + "abcdefghij"), "abcdefghij"),
    {"a file open for direct I/O",
     direct(fileLeavingRest("hello world\n")),
     {prompt + "hello", "", 0, " world\n"}},
    {"a file open for direct I/O, from the middle of a block",
     with(direct(fileLeavingRest("skip hello world\n")), [](Inv &i) { i.input.from = 5; }),
     {prompt + "hello", "", 0, " world\n"}},
    {"55 bytes and more in a file open for direct I/O",
     direct(fileLeavingRest(zeros55 + "next\n")),
     {prompt + zeros55, "", 0, "next\n"}},
    echoes("stdout a file open for direct I/O",
           with(wordEcho("hello\n"),
                [](Inv &i) {
                    i.output.out = Sink::file;
                    i.output.outFlags = O_DIRECT;
                }),
           "hello"),
};

class WordEchoUnit : public testing::TestWithParam<harness::Case> {};

// As built and as the copy linked with the shared runtimes.
TEST_P(WordEchoUnit, IsReadWhole)
{
    if (const auto why = harness::cannotRunHere(GetParam().invocation); !why.empty())
        GTEST_SKIP() << why;
    for (const std::string &program : harness::builds(WORDECHO, SHARED_WORDECHO)) {
        harness::Case row = GetParam();
        row.invocation.program = program;
        EXPECT_TRUE(harness::runsAsExpected(row));
    }
}

INSTANTIATE_TEST_SUITE_P(Units, WordEchoUnit, testing::ValuesIn(units), harness::CaseName{});

// A pipe in packet mode makes packets of at most a page of each write, and
// a read of 8 KiB takes only the start of a larger one: with 4 KiB pages a
// word after 9,000 blanks in one write comes in its third packet and is
// echoed; with 64 KiB pages it lies past the 8 KiB that a read takes of the
// write's one packet, and is never read.
TEST(WordEchoPacket, AReadTakesEightKiBOfAPacketAsLargeAsAPage)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t at = 9000;
    const bool read = at % page + 5 <= 8192;
    for (const std::string &program : harness::builds(WORDECHO, SHARED_WORDECHO)) {
        const auto inv = with(wordEcho(std::string(at, ' ') + "hello\n"), [&program](Inv &i) {
            i.program = program;
            i.input.source = Source::packetPipe;
        });
        EXPECT_TRUE(harness::matches(harness::run(inv), {prompt + (read ? "hello" : ""), ""}, inv))
            << "with pages of " << page << " bytes";
    }
}

} // namespace
