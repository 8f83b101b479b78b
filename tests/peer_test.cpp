// SPDX-License-Identifier: MIT
// The demo peer: what it answers, prints and exits with, as its users start and stop it.
#include "harness.h"

namespace
{

using GreetingPeer = Loopback;

TEST_F(GreetingPeer, AnswersTheClient)
{
    expect_demo_exchange(BIN_DIR);
}

// The line the peer prints for a datagram from `from`.
std::string report(const std::string &datagram, const std::string &from)
{
    std::string line =
        "greeting-peer: " + std::to_string(datagram.size()) + " bytes from " + from + ": \"";
    for (unsigned char c : datagram) {
        char shown[5] = {'\\', char(c)};
        if (c != '"' && c != '\\')
            snprintf(shown, sizeof(shown), c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
        line += shown;
    }
    return line + "\"\n";
}

// What the test does once the peer listens, before it sends the datagrams; or after an answer,
// before it reads the report.
using Meanwhile = void (*)(Child &peer);
struct PeerCase {
    const char *name;
    Launch launch = {};
    bool serves = true; // it listens (or waits to), is sent `datagrams`, then `stop_signal`
    std::vector<std::string> datagrams = {}; // each from 127.0.0.3, reported while it is read
    bool answers = true;                     // each datagram is answered
    Meanwhile meanwhile = nullptr, before_report = nullptr;
    bool reader_leaves = false;               // the stalled reader goes away before the stop signal
    int stop_signal = SIGTERM, exit_code = 0; // a stop signal of 0 sends none: it ends by itself
    std::string out = {}, err = {}; // standard output before the reports of `datagrams`, error
    friend void PrintTo(const PeerCase &row, std::ostream *os) { *os << row.name; }
};
using Behaviours = Cases<PeerCase>;

TEST_P(Behaviours, AsUsersExpect)
{
    const PeerCase &row = GetParam();
    Child peer(BIN_DIR "/greeting-peer", row.launch);
    std::string out; // what serving brings
    if (row.serves) {
        if (row.launch.output != Out::full_pipe)
            peer.wait_for(out = listening);
        if (row.meanwhile)
            row.meanwhile(peer);
        out += row.out;
        Udp sender("127.0.0.3", 0);
        for (const auto &datagram : row.datagrams) {
            sender.send(datagram, address("127.0.0.1", 8080));
            if (row.answers) {
                EXPECT_EQ(sender.receive(peer), ANSWER);
            }
            if (row.before_report)
                row.before_report(peer);
            if (peer.out >= 0) {
                out += report(datagram, "127.0.0.3:" + std::to_string(sender.port));
                peer.wait_for(out);
            }
        }
        if (peer.stalled >= 0) // time for the peer to wait in its write
            poll(nullptr, 0, 500);
        if (row.reader_leaves)
            close(std::exchange(peer.stalled, -1));
        if (row.stop_signal)
            peer.stop(row.stop_signal);
    }
    expect_ended(peer, row.serves ? out : row.out, row.err, row.exit_code);
}

// Checks that the peer rests for half a second: next to no CPU time, and nothing on `watched`.
void idle(Child &peer, int watched)
{
    const std::string stat = "/proc/" + std::to_string(peer.pid) + "/stat";
    const char *cpu = "%*d (%*[^)]) %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld";
    long user[2], system[2];
    scan(stat, cpu, &user[0], &system[0]);
    pollfd p{watched, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 500), 0) << "printed something while idle";
    scan(stat, cpu, &user[1], &system[1]);
    EXPECT_LT(user[1] + system[1] - user[0] - system[0], sysconf(_SC_CLK_TCK) / 20);
}
auto reader_gone = [](Child &peer) { close(std::exchange(peer.out, -1)); };
auto stalled = [](Child &peer) { peer.stalled = std::exchange(peer.out, -1); };
auto every_byte = [](size_t size) { // each byte value in turn
    std::string bytes;
    while (bytes.size() < size)
        bytes += char(bytes.size());
    return bytes;
};

// Sends `data` from the peer's own address, as any local user can (from 127.0.0.2:8080, with the
// source 127.0.0.1 in IP_PKTINFO), and waits for its report: an answer would come back first.
void send_as_the_peer(Child &peer, const Udp &own, const std::string &data)
{
    sockaddr_in to = address("127.0.0.1", 8080);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec iov{const_cast<char *>(data.data()), data.size()};
    msghdr msg{&to, sizeof(to), &iov, 1, control, sizeof(control), 0};
    *CMSG_FIRSTHDR(&msg) = {CMSG_LEN(sizeof(in_pktinfo)), IPPROTO_IP, IP_PKTINFO};
    in_pktinfo info{};
    info.ipi_spec_dst = to.sin_addr;
    memcpy(CMSG_DATA(CMSG_FIRSTHDR(&msg)), &info, sizeof(info));
    ASSERT_EQ(sendmsg(own.fd, &msg, 0), ssize_t(data.size())) << failed("sendmsg", errno);
    peer.wait_for(report(data, "127.0.0.1:8080"));
}
// From 127.0.0.2:8080 the peer is answered as anyone; from 127.0.0.1:8080 never.
void from_its_own_port(Child &peer)
{
    Udp own("127.0.0.2", 8080);
    own.send("y", address("127.0.0.1", 8080));
    EXPECT_EQ(own.receive(peer), ANSWER);
    send_as_the_peer(peer, own, "z");
}

// A well-known service may answer whatever it is sent, and sits below 1024: the peer answers no
// port there. The test holds the port, so that a wrong answer reaches only the test. The lines
// checked here are taken out of the row's output, which cannot know the port chosen.
void from_ports_around_1024(Child &peer)
{
    Udp low("127.0.0.1", 1023, 1), high("127.0.0.1", 1024);
    low.send("w", address("127.0.0.1", 8080));
    high.send("v", address("127.0.0.1", 8080));
    EXPECT_EQ(high.receive(peer), ANSWER); // after any answer to `low`
    EXPECT_LT(recv(low.fd, nullptr, 0, MSG_DONTWAIT), 0) << "answered 127.0.0.1:" << low.port;
    const std::string lines =
        report("w", "127.0.0.1:" + std::to_string(low.port)) + report("v", "127.0.0.1:1024");
    peer.wait_for(lines);
    peer.stdout_text.erase(peer.stdout_text.find(lines), lines.size());
}
// Its reports wait in a full pipe, as the signals come.
void reporting(Child &peer)
{
    stalled(peer);
    Udp sender("127.0.0.3", 0);
    for (int i = 0; i < 50; ++i)
        sender.send(std::string(1000, 'x'), address("127.0.0.1", 8080));
}

constexpr char cannot_write[] = "greeting-peer: write to standard output failed";
constexpr char in_use[] = "greeting-peer: 127.0.0.1:8080 is already in use\n";
constexpr char usage[] = "usage: greeting-peer [--once] [--help] [--version]\n";
const std::string help =
    usage + std::string("Answers each UDP datagram to 127.0.0.1:8080 with \"" ANSWER "\"\n"
                        "and prints one line for it, until SIGINT or SIGTERM.\n"
                        "\n"
                        "  --once     exit after the first answer\n"
                        "  --help     show this help and exit\n"
                        "  --version  show the version and exit\n");

// clang-format off
// A command line that the peer refuses, naming `argument`: nothing on standard output.
PeerCase refuses(const char *name, std::vector<std::string> args, const std::string &argument)
{
    return {.name = name, .launch = {.args = args}, .serves = false, .exit_code = 2,
            .err = "greeting-peer: unrecognized argument '" + argument + "'\n" + usage +
                   "Try 'greeting-peer --help' for more information.\n"};
}
const PeerCase behaviours[] = {
    // One piece of a report, several, and the most (the largest UDP datagram); without --once.
    {.name = "ReportsEveryByteWholeAndServesOn",
     .datagrams = {"", every_byte(256), every_byte(5000), every_byte(65507)}},
    {.name = "ReportsWholeToATerminalAfterCtrlZ", .launch = {.output = Out::terminal},
     .datagrams = {every_byte(65507)}, .before_report = [](Child &peer) {
         poll(nullptr, 0, 500); // while it waits in a write, which then returns short
         kill(peer.pid, SIGSTOP);
         kill(peer.pid, SIGCONT);
     }},
    // It waits, resting and silent, for a reader that pauses (its output is full by design), and
    // keeps the reader's pace.
    {.name = "ReportsWholeToANonBlockingReaderThatPauses", .launch = {.output = Out::nonblocking},
     .datagrams = {every_byte(65507)}, .before_report = [](Child &peer) { idle(peer, peer.err); }},
    {.name = "StopsWhileANonBlockingReaderStalls", .launch = {.output = Out::nonblocking},
     .datagrams = {std::string(65000, '\1')}, .meanwhile = stalled},
    {.name = "BindsLoopbackOnly", .datagrams = {"x"},
     .meanwhile = [](Child &) { Udp("127.0.0.2", 8080); }},
    {.name = "NeverAnswersItsOwnAddressAndServesOn", .datagrams = {"x"},
     .meanwhile = from_its_own_port,
     .out = report("y", "127.0.0.2:8080") + report("z", "127.0.0.1:8080")},
    {.name = "WaitsWithOnceForADatagramItCanAnswer", .launch = {.args = {"--once"}},
     .datagrams = {"x"},
     .meanwhile = [](Child &peer) { send_as_the_peer(peer, Udp("127.0.0.2", 8080), "z"); },
     .stop_signal = 0, .out = report("z", "127.0.0.1:8080")},
    {.name = "NeverAnswersAPortBelow1024AndServesOn", .launch = {.low_port = true},
     .datagrams = {"x"}, .meanwhile = from_ports_around_1024},
    {.name = "RefusesASecondPeerAndServesOn", .datagrams = {"still there"},
     .meanwhile = [](Child &) {
         Child second(BIN_DIR "/greeting-peer");
         expect_ended(second, "", in_use, 1);
     }},
    {.name = "RestsWhileIdle", .meanwhile = [](Child &peer) { idle(peer, peer.out); }},
    {.name = "DiesOfSigintWhileItWaitsForADatagram", .datagrams = {"x"}, .stop_signal = SIGINT,
     .exit_code = died_of(SIGINT)},
    {.name = "EndsWithStatus0HoweverManySignalsFollowWhileItReports",
     .meanwhile = [](Child &peer) { reporting(peer); peer.stop(SIGTERM); }},
    // Both wait when it runs: SIGINT, the lower number, is taken first, and decides.
    {.name = "DiesOfSigintHoweverManySigtermsFollowWhileItReports",
     .meanwhile = [](Child &peer) { reporting(peer); kill(peer.pid, SIGINT); peer.stop(SIGTERM); },
     .exit_code = died_of(SIGINT)},
    {.name = "LeavesSigintIgnoredAsItFoundIt", .launch = {.ignored_signal = SIGINT},
     .datagrams = {"x"}, .meanwhile = [](Child &peer) { kill(peer.pid, SIGINT); }},
    {.name = "AnswersBeforeItsReaderIsGone", .datagrams = {"x"}, .meanwhile = reader_gone,
     .stop_signal = 0, .exit_code = died_of(SIGPIPE)},
    {.name = "SaysSoWhenItsReaderIsGoneWithSigpipeIgnored", .launch = {.ignored_signal = SIGPIPE},
     .datagrams = {"x"}, .meanwhile = reader_gone, .stop_signal = 0, .exit_code = 1,
     .err = failed(cannot_write, EPIPE)},
    {.name = "SaysSoWhenStandardOutputIsClosed", .launch = {.closed = {1}}, .serves = false,
     .exit_code = 1, .err = failed(cannot_write, EBADF)},
    {.name = "ServesWithStandardInputAndErrorClosed", .launch = {.closed = {0, 2}},
     .datagrams = {"x"}, .meanwhile = [](Child &peer) { expect_standard_descriptors(peer.pid); }},
    {.name = "FailsWithStandardOutputAndErrorClosed", .launch = {.closed = {1, 2}},
     .serves = false, .exit_code = 1},
    {.name = "SaysSoWhenDescriptorsRunOut", .launch = {.closed = {0}, .fd_limit = 3},
     .serves = false, .exit_code = 1, .err = failed("greeting-peer: socket", EMFILE)},
    {.name = "SaysSoWhenItCannotBind",
     .launch = {.failing_syscall = SYS_bind, .failing_errno = EACCES}, .serves = false,
     .exit_code = 1, .err = failed("greeting-peer: cannot bind 127.0.0.1:8080", EACCES)},
    {.name = "SaysSoWhenItCannotReceive",
     .launch = {.failing_syscall = SYS_recvfrom, .failing_errno = ENOMEM}, .stop_signal = 0,
     .exit_code = 1, .err = failed("greeting-peer: receive", ENOMEM)},
    {.name = "SaysSoWhenItHasNoSocket",
     .launch = {.failing_syscall = SYS_socket, .failing_errno = EACCES}, .serves = false,
     .exit_code = 1, .err = failed("greeting-peer: socket", EACCES)},
    {.name = "StopsWhileItsReaderStalls", .datagrams = {std::string(65000, '\1')},
     .meanwhile = stalled},
    {.name = "EndsAtOnceWhenItsStalledReaderLeaves", .launch = {.ignored_signal = SIGPIPE},
     .datagrams = {std::string(65000, '\1')}, .meanwhile = stalled, .reader_leaves = true,
     .stop_signal = 0, .exit_code = 1, .err = failed(cannot_write, EPIPE)},
    {.name = "StopsWhileATerminalStalls", .launch = {.output = Out::terminal}, // fills it
     .datagrams = {6, std::string(1000, '\1')}, .answers = false, .meanwhile = stalled},
    {.name = "DiesOfSigintWhileATerminalStalls", .launch = {.output = Out::terminal},
     .datagrams = {6, std::string(1000, '\1')}, .answers = false, .meanwhile = stalled,
     .stop_signal = SIGINT, .exit_code = died_of(SIGINT)},
    {.name = "StopsWhileItsFirstLineWaits", .launch = {.output = Out::full_pipe}},
    {.name = "StopsWhileItsHelpWaits", .launch = {.args = {"--help"}, .output = Out::full_pipe}},
    {.name = "DiesOfSigintWhileItsFirstLineWaits", .launch = {.output = Out::full_pipe},
     .stop_signal = SIGINT, .exit_code = died_of(SIGINT)},
    {.name = "LeavesSigtermIgnoredAsItFoundIt", .launch = {.ignored_signal = SIGTERM},
     .datagrams = {"x"}, .meanwhile = [](Child &peer) { kill(peer.pid, SIGTERM); },
     .stop_signal = SIGINT, .exit_code = died_of(SIGINT)},
    {.name = "ServesOnWhenAnAnswerCannotBeSent",
     .launch = {.failing_syscall = SYS_sendto, .failing_errno = EPERM}, .datagrams = {"x", "y"},
     .answers = false,
     .err = failed("greeting-peer: send", EPERM) + failed("greeting-peer: send", EPERM)},
    {.name = "FailsOnceItsAnswerCannotBeSent",
     .launch = {.args = {"--once"}, .failing_syscall = SYS_sendto, .failing_errno = EPERM},
     .datagrams = {"x"}, .answers = false, .stop_signal = 0, .exit_code = 1,
     .err = failed("greeting-peer: send", EPERM)},
    refuses("RefusesAnUnknownOption", {"--bogus"}, "--bogus"),
    refuses("RefusesAnUnknownShortOption", {"-o"}, "-o"),
    refuses("RefusesALongOptionWithOneDash", {"-once"}, "-once"),
    refuses("RefusesAValueForAnOption", {"--once=1"}, "--once=1"),
    refuses("RefusesAValueForHelp", {"--help=x"}, "--help=x"),
    refuses("RefusesAValueForVersion", {"--version=x"}, "--version=x"),
    refuses("RefusesHelpAfterAnUnknownOption", {"--bogus", "--help"}, "--bogus"),
    refuses("RefusesAnEmptyArgument", {""}, ""),
    refuses("RefusesAStrayArgument", {"--once", "extra"}, "extra"),
    refuses("RefusesAnOptionAfterAStrayArgument", {"extra", "--help"}, "extra"),
    refuses("RefusesAnOptionAfterTheirEnd", {"--", "--once"}, "--once"),
    refuses("RefusesAShortOptionCluster", {"--once", "-ox"}, "-ox"),
    refuses("RefusesAClusterAfterAnAbbreviation", {"--o", "-xy"}, "-xy"),
    {.name = "SaysSoWhenItsHelpCannotBeWritten",
     .launch = {.args = {"--help"}, .stdout_path = "/dev/full"}, .serves = false, .exit_code = 1,
     .err = failed(cannot_write, ENOSPC)},
    {.name = "SaysSoWhenItsVersionCannotBeWritten",
     .launch = {.args = {"--version"}, .stdout_path = "/dev/full"}, .serves = false,
     .exit_code = 1, .err = failed(cannot_write, ENOSPC)},
    {.name = "ShowsItsUsage", .launch = {.args = {"--help"}}, .serves = false, .out = help},
    // As GNU programs do: --help and --version win over what follows them.
    {.name = "ShowsItsUsageWhateverFollows", .launch = {.args = {"--help", "extra", "-x"}},
     .serves = false, .out = help},
    {.name = "ShowsItsVersion", .launch = {.args = {"--version"}}, .serves = false,
     .out = "greeting-peer (greeting) " VERSION "\n"},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(GreetingPeer, Behaviours, ::testing::ValuesIn(behaviours), row_name);

// Its manual page shows what the rows above see it print, and names the options of its usage.
TEST(GreetingPeerPage, ShowsWhatItPrintsAndNamesItsOptions)
{
    std::string printed = listening + std::string(in_use);
    for (const PeerCase &row : behaviours)
        printed += row.out + row.err;
    auto named = expect_shown("man/greeting-peer.1.in", printed);
    for (std::string section : {"SYNOPSIS", "OPTIONS"})
        EXPECT_EQ(options_in(named[section]), options_in(usage))
            << "man/greeting-peer.1.in, " << section;
}

} // namespace
