// Describing what was run and what it left, for messages, and making and
// naming a table's rows.
#include "harness.hpp"

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace harness {

// Quotes the bytes as a C-like literal, so that a message shows control and non-ASCII bytes
// visibly. The cut at 600 counts bytes taken in, not characters written; when there are more, the
// full size follows the closing quote.
std::string escape(const std::string &bytes)
{
    constexpr std::size_t shown = 600;
    std::string result = "\"";
    for (std::size_t i = 0; i < bytes.size() && i < shown; ++i) {
        // Unsigned, so that byte 0xff is printed as \xff and not as a sign-extended negative
        // number.
        const auto c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
        case '\0': result += "\\0"; break;
        case '\t': result += "\\t"; break;
        case '\n': result += "\\n"; break;
        case '\v': result += "\\v"; break;
        case '\f': result += "\\f"; break;
        case '\r': result += "\\r"; break;
        case '"': result += "\\\""; break;
        case '\\': result += "\\\\"; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                result += static_cast<char>(c);
            } else {
                char hex[8];
                static_cast<void>(std::snprintf(hex, sizeof hex, "\\x%02x", c));
                result += hex;
            }
        }
    }
    result += "\"";
    if (bytes.size() > shown)
        result += "... (" + std::to_string(bytes.size()) + " bytes in all)";
    return result;
}

// User and system time together: 1.25 s of the one and 0.5 s of the other give 1750000
// microseconds.
std::chrono::microseconds processorTime(const Outcome &outcome)
{
    const auto time = [](const timeval &t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return time(outcome.usage.ru_utime) + time(outcome.usage.ru_stime);
}

// Takes its invocation by value, so a table can derive many rows from one base without changing
// it.
Invocation with(Invocation invocation, const std::function<void(Invocation &)> &change)
{
    change(invocation);
    return invocation;
}

Invocation withStreams(Invocation invocation, Source in, Sink out, Sink err)
{
    invocation.input.source = in;
    invocation.output.out = out;
    invocation.output.err = err;
    return invocation;
}

namespace {

const char *nameOf(Source source)
{
    // There is no default case, so a compiler that checks switches over enums can point out a
    // source without a name here.
    switch (source) {
    case Source::pipe: return "a pipe";
    case Source::nonBlockingPipe: return "a non-blocking pipe";
    case Source::packetPipe: return "a pipe in packet mode";
    case Source::typing: return "a terminal typed at";
    case Source::file: return "a file";
    case Source::closed: return "nothing";
    case Source::terminal: return "a terminal";
    case Source::socket: return "a connection";
    case Source::packets: return "a sequenced-packet socket";
    case Source::datagrams: return "a datagram socket";
    }
    return "?";
}

} // namespace

// Builds one line in a fixed order: program, arguments, input, flags, signals, process settings.
// Settings left at zero, false or empty add nothing, which keeps plain runs short.
std::string describe(const Invocation &invocation)
{
    std::string text = invocation.program;
    for (const auto &a : invocation.args)
        text += " " + escape(a);
    const Input &input = invocation.input;
    text += std::string(" with input from ") + nameOf(input.source);
    // A path is shown in place of the bytes. Otherwise the bytes appear even when empty, as "",
    // unless the input is closed.
    if (!input.path.empty())
        text += " " + input.path;
    else if (input.source != Source::closed)
        text += " " + escape(input.bytes);
    if (!input.endless.empty())
        text += " then " + escape(input.endless) + " endlessly";
    // With `lateAfterEnd` set, this part is shown even if `late` is empty.
    if (!input.late.empty() || input.lateAfterEnd)
        text += (input.lateAfterEnd ? " then, once the program has ended, " : " then ") +
                escape(input.late);
    // Worded as "after" because `Feed` sends the records before the bytes, though they are listed
    // behind them here.
    for (const std::string &record : input.records)
        text += " after the record " + escape(record);
    const Output &output = invocation.output;
    const auto flags = [&](const char *stream, int value) {
        if (value != 0)
            text += std::string(", flags ") + std::to_string(value) + " on " + stream;
    };
    flags("standard input", input.flags);
    flags("standard output", output.outFlags);
    flags("standard error", output.errFlags);
    const auto signals = [&](const char *when, const std::vector<int> &list) {
        // `sigabbrev_np` leaves out the SIG prefix, giving USR1 for SIGUSR1. It returns null for
        // an unknown number, so the lists must hold real signals.
        for (const int sig : list)
            text += std::string(", ") + sigabbrev_np(sig) + " " + when;
    };
    signals("as it waits to read", input.signalsInPause);
    signals("as it waits to write", output.signalsInWrite);
    if (invocation.process.leadsSession)
        text += ", leading a session";
    if (invocation.process.realTime)
        text += ", under SCHED_FIFO";
    return text;
}

// GoogleTest finds this by argument-dependent lookup and uses it to print a row as its description
// rather than as raw bytes.
void PrintTo(const Case &row, std::ostream *os)
{
    *os << describe(row.invocation);
}

// A time-out is tested first and hides whatever status was left. Otherwise a raw status of 256
// reads "exit 1", and 9 reads "signal 9".
std::string describeStatus(const Outcome &outcome)
{
    if (outcome.timedOut)
        return "timed out";
    if (WIFEXITED(outcome.status))
        return "exit " + std::to_string(WEXITSTATUS(outcome.status));
    if (WIFSIGNALED(outcome.status))
        return "signal " + std::to_string(WTERMSIG(outcome.status));
    return "status " + std::to_string(outcome.status);
}

// False for a run that timed out, even if its status shows this very signal, so a time-out never
// passes for an expected death.
bool endedBy(const Outcome &outcome, int signal)
{
    return !outcome.timedOut && WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == signal;
}

bool exitedWith(const Outcome &outcome, int code)
{
    return !outcome.timedOut && WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == code;
}

// Judges from the outside whether the program got as far as its own code. Anything on standard
// output proves that it did. Exit 127 is what `childFails` and the dynamic loader use, and both
// explain themselves on standard error, so text there is allowed.
bool neverStarted(const Outcome &outcome)
{
    if (outcome.timedOut || !outcome.out.empty())
        return false;
    if (WIFEXITED(outcome.status))
        return WEXITSTATUS(outcome.status) == 127;
    // Too little memory can also kill the process during exec or loading, before it can say
    // anything; hence standard error must be empty here. Zero stands for no signal.
    const int sig = WIFSIGNALED(outcome.status) ? WTERMSIG(outcome.status) : 0;
    return (sig == SIGSEGV || sig == SIGKILL) && outcome.err.empty();
}

std::string repeat(const std::string &piece, std::size_t times)
{
    std::string result;
    result.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        result += piece;
    return result;
}

// Makes a name fit for a test: "a-b c" becomes "a_b_c". Names that differ only in punctuation come
// out the same, so a table must not rely on that difference.
std::string identifier(const std::string &name)
{
    std::string result;
    for (const char c : name)
        result += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    return result;
}

} // namespace harness
