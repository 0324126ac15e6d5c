// Standard input: each source, the program's side and the harness's.
#include "harness_internal.hpp"

#include <cstdlib>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace harness::detail {

// A raw pseudo-terminal: the program reads its input side; ours is the
// other, where we write, and `peer` is a copy of the program's side. Gives
// the step that failed, or null.
const char *rawTerminal(int &ours, int &peer)
{
    ours = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ours == -1 || grantpt(ours) == -1 || unlockpt(ours) == -1)
        return "posix_openpt";
    char name[64];
    if (ptsname_r(ours, name, sizeof name) != 0)
        return "ptsname_r";
    peer = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (peer == -1 || tcgetattr(peer, &raw) == -1)
        return "opening the terminal";
    cfmakeraw(&raw);
    if (tcsetattr(peer, TCSANOW, &raw) == -1)
        return "tcsetattr";
    return nullptr;
}

int openTerminal(int &ours)
{
    int peer = -1;
    if (const char *step = rawTerminal(ours, peer))
        fail(step);
    return peer;
}

namespace {

// A terminal as a user types at it: in canonical mode, so that a read takes
// a line at most, whose rest waits for the next read; without echo, which
// no one here reads.
int openTypingTerminal(int &ours)
{
    const int peer = openTerminal(ours);
    termios typed{};
    if (tcgetattr(peer, &typed) == -1)
        fail("tcgetattr");
    typed.c_lflag |= ICANON;
    typed.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    if (tcsetattr(peer, TCSANOW, &typed) == -1)
        fail("tcsetattr");
    return peer;
}

} // namespace

// Both ends of a loopback TCP connection. A `room` other than 0 is the send
// and receive buffer of both, as far down as the kernel allows, set before
// the connection is made, since the window it offers is fixed then.
void loopback(int &connecting, int &accepted, int room)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connecting = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener == -1 || connecting == -1)
        fail("socket");
    if (room != 0)
        for (const int fd : {listener, connecting})
            for (const int buffer : {SO_SNDBUF, SO_RCVBUF})
                setOption(fd, SOL_SOCKET, buffer, &room, sizeof room, "a socket's buffer");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
    auto *const any = reinterpret_cast<sockaddr *>(&address);
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    if (bind(listener, any, length) == -1 || listen(listener, 1) == -1 ||
        getsockname(listener, any, &length) == -1)
        fail("a loopback listener");
    if (connect(connecting, any, length) == -1)
        fail("connecting over loopback");
    accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    if (accepted == -1)
        fail("accept4");
}

namespace {

// A connection for the program to read: it gets the accepted side.
int openConnection(int &ours, int receiveTimeout)
{
    int theirs = -1;
    loopback(ours, theirs, 0);
    const timeval timeout{receiveTimeout, 0};
    setOption(theirs, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout, "SO_RCVTIMEO");
    return theirs;
}

// An AF_UNIX socket of records: `type` is SOCK_SEQPACKET or SOCK_DGRAM.
// Ours sends; its send buffer, which bounds a record's size, is made as
// large as the kernel lets it be, so that a record can be far longer than a
// read takes.
int openRecords(int type, int &ours)
{
    int fds[2];
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) == -1)
        fail("socketpair");
    const int room = 1 << 20;
    setOption(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room, "SO_SNDBUF");
    ours = fds[0];
    return fds[1];
}

int fileHolding(const std::string &bytes)
{
    const int fd = unnamedFile();
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        lseek(fd, 0, SEEK_SET) != 0)
        fail("writing the input file");
    return fd;
}

} // namespace

// The program's standard input, or -1 for none. The harness writes to
// ends.in, and keeps in ends.inPeer a copy of the program's side: to see
// what the program has read, and what it left.
int openInput(const Input &input, Ends &ends)
{
    int theirs = -1;
    switch (input.source) {
    case Source::closed: return -1;
    case Source::file:
        theirs = input.path.empty() ? fileHolding(input.bytes)
                                    : open(input.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (theirs == -1)
            fail("opening the input file");
        break;
    case Source::terminal: theirs = openTerminal(ends.in); break;
    case Source::typing: theirs = openTypingTerminal(ends.in); break;
    case Source::socket: theirs = openConnection(ends.in, input.receiveTimeout); break;
    case Source::packets: theirs = openRecords(SOCK_SEQPACKET, ends.in); break;
    case Source::datagrams: theirs = openRecords(SOCK_DGRAM, ends.in); break;
    case Source::pipe:
    case Source::nonBlockingPipe:
    case Source::packetPipe: {
        int fds[2];
        makePipe(fds);
        ends.in = fds[1];
        theirs = fds[0];
        if (input.source == Source::nonBlockingPipe)
            setNonBlocking(theirs, true);
        // The writer's flag makes each write a packet of its own.
        if (input.source == Source::packetPipe &&
            fcntl(ends.in, F_SETFL, fcntl(ends.in, F_GETFL) | O_DIRECT) == -1)
            fail("a pipe in packet mode");
        break;
    }
    }
    theirs = withFlags(theirs, input.flags, "standard input");
    if (input.from != 0 && lseek(theirs, static_cast<off_t>(input.from), SEEK_SET) == -1)
        fail("lseek");
    ends.inPeer = copyOf(theirs);
    return theirs;
}

} // namespace harness::detail
