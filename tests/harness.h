// SPDX-License-Identifier: MIT
// What the tests share: the built programs, run as real processes against real UDP sockets on
// 127.0.0.1:8080 in a network namespace of the test process's own (see harness.cpp).
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#if GREETING_SECCOMP
#include <seccomp.h>
#endif

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#ifndef GTEST_FLAG_GET // GoogleTest before 1.12
#define GTEST_FLAG_GET(name) ::testing::GTEST_FLAG(name)
#endif

inline std::string network_problem; // why this process cannot have 127.0.0.1:8080 to itself
inline std::string seccomp_problem; // why no system call can be made to fail here

// What failed and why, as perror would say it.
inline std::string failed(const std::string &what, int error)
{
    return what + ": " + strerror(error) + "\n";
}

// A text as a failure shows it: quoted, and cut short where long.
inline std::string shown(const std::string &text)
{
    return ::testing::PrintToString(text.substr(0, 300)) +
           (text.size() > 300 ? " and " + std::to_string(text.size() - 300) + " bytes more" : "");
}

inline std::string env_or(const char *name, const char *otherwise)
{
    const char *value = getenv(name);
    return value && *value ? value : otherwise;
}

inline sockaddr_in address(const char *ip, uint16_t port)
{
    return {AF_INET, htons(port), {inet_addr(ip)}, {}};
}

// A check that ends the test at once, even from a helper, a constructor or a function that
// returns a value: a fatal failure throws (see harness.cpp), and the children the test started
// are killed on the way out. `what` is made after the check, so that errno is the check's own.
#define REQUIRE(ok, what) [&] { ASSERT_TRUE(ok) << (what); }()

// Where the build asks for strict tests, a test that cannot run fails instead of skipping.
#define SKIP_OR_FAIL(why)                                                                          \
    do {                                                                                           \
        if (GREETING_STRICT_TESTS)                                                                 \
            GTEST_FAIL() << (why);                                                                 \
        GTEST_SKIP() << (why);                                                                     \
    } while (0)

// Makes system call `nr` (if any) fail with `err` here and in what this execs, also through
// socketcall(2); false, with errno set, where filters are refused (as under qemu-user).
inline bool fail_syscall(long nr, int err)
{
#if GREETING_SECCOMP
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW); // on failure, the calls below fail
    int failed = seccomp_attr_set(filter, SCMP_FLTATR_API_SYSRAWRC, 1); // the kernel's errno
    failed = failed || nr < 0 ? failed : seccomp_rule_add(filter, SCMP_ACT_ERRNO(err), int(nr), 0);
    failed = failed ? failed : seccomp_load(filter);
    seccomp_release(filter);
    errno = -failed;
    return !failed;
#else
    return nr < 0 && err < 0; // never called: the cases that would call it skip
#endif
}

// Read by the test (a pipe, one another program made non-blocking, a raw terminal), or not.
enum class Out { pipe, nonblocking, terminal, full_pipe };
struct Launch {
    std::vector<std::string> args = {};
    int ignored_signal = 0;       // else SIGPIPE, SIGINT and SIGTERM start at their default
    std::vector<int> closed = {}; // standard descriptors that start closed; 0 is /dev/null
    std::string stdout_path = {}; // else `output`; standard error is a pipe
    Out output = Out::pipe;
    rlim_t fd_limit = 0; // where not 0, RLIMIT_NOFILE
    long failing_syscall = -1;
    int failing_errno = 0;
    bool low_port = false; // beside it the test binds a port below 1024, which needs a right
};

struct Loopback : ::testing::Test {
    void SetUp() override
    {
        if (!network_problem.empty())
            SKIP_OR_FAIL(network_problem);
    }
};

// The fixture of a table of cases, each named after its row (and printed so, by its PrintTo).
// Filters refused mean qemu-user in practice, whose own descriptors leave no room for a limit of
// 3; a build without libseccomp cannot tell it apart, so both kinds of case skip together.
template <typename Row> struct Cases : Loopback, ::testing::WithParamInterface<Row> {
    void SetUp() override
    {
        const Launch &launch = this->GetParam().launch;
        if ((launch.failing_syscall >= 0 || launch.fd_limit) && !seccomp_problem.empty())
            SKIP_OR_FAIL("failures cannot be injected: " + seccomp_problem);
        Loopback::SetUp();
        // Only an ordinary user on the host's loopback lacks the right: EADDRINUSE shows it.
        sockaddr_in low = address("127.0.0.1", 1023);
        int probe = launch.low_port ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
        bool refused = probe >= 0 &&
                       bind(probe, reinterpret_cast<sockaddr *>(&low), sizeof(low)) != 0 &&
                       errno == EACCES;
        close(probe);
        if (refused)
            SKIP_OR_FAIL(failed("a port below 1024 cannot be bound", EACCES));
    }
};
inline auto row_name = [](const auto &info) { return std::string(info.param.name); };

// A program started with a known signal state and environment, its output read as it comes;
// one still running when its test ends is killed.
struct Child {
    pid_t pid = -1;
    int out = -1, err = -1;
    int stalled = -1; // the reading end of standard output, held open and never read
    std::string stdout_text, stderr_text;
    const char *overflowed = nullptr;
    int status = -1;
    std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);

    Child(const std::string &path, const Launch &launch = {})
    {
        std::string path_variable = "PATH=" + env_or("PATH", "/usr/bin:/bin");
        char *envp[] = {path_variable.data(), nullptr};
        std::vector<char *> argv{const_cast<char *>(path.c_str())};
        for (const auto &arg : launch.args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        int o[2], e[2];
        REQUIRE(pipe2(e, O_CLOEXEC) == 0, failed("pipe2", errno));
        if (termios raw; launch.output == Out::terminal) {
            REQUIRE(openpty(&o[0], &o[1], nullptr, nullptr, nullptr) == 0 &&
                        fcntl(o[0], F_SETFD, FD_CLOEXEC) == 0 &&
                        fcntl(o[1], F_SETFD, FD_CLOEXEC) == 0 && tcgetattr(o[1], &raw) == 0,
                    failed("openpty", errno));
            cfmakeraw(&raw);
            tcsetattr(o[1], TCSANOW, &raw);
        } else {
            REQUIRE(pipe2(o, O_CLOEXEC) == 0, failed("pipe2", errno));
            fcntl(o[1], F_SETFL, launch.output == Out::nonblocking ? O_NONBLOCK : 0);
        }
        if (launch.output == Out::full_pipe) {    // as small as the system makes one, and full
            static const char fill[1 << 16] = {}; // more than the largest page
            int size = fcntl(o[1], F_SETPIPE_SZ, 1);
            REQUIRE(size > 0 && write(o[1], fill, size_t(size)) == size, failed("filling", errno));
            stalled = std::exchange(o[0], -1);
        }
        const pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            // It dies with the test program, also one that is killed; it may have lost the
            // race already.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
                _exit(127);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int sig : {SIGPIPE, SIGINT, SIGTERM})
                signal(sig, sig == launch.ignored_signal ? SIG_IGN : SIG_DFL);
            int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
            int to = launch.stdout_path.empty()
                         ? o[1]
                         : open(launch.stdout_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            bool set =
                dup2(e[1], 2) == 2 && in >= 0 && to >= 0 && dup2(in, 0) == 0 && dup2(to, 1) == 1;
            for (int fd : launch.closed)
                set = set && close(fd) == 0;
            rlimit limit{launch.fd_limit, launch.fd_limit};
            if (!set || (launch.fd_limit && setrlimit(RLIMIT_NOFILE, &limit) != 0))
                perror("setting up the child's descriptors");
            else if (launch.failing_syscall >= 0 &&
                     !fail_syscall(launch.failing_syscall, launch.failing_errno))
                perror("installing the seccomp filter");
            else if (execve(path.c_str(), argv.data(), envp) != 0)
                perror(path.c_str());
            _exit(127);
        }
        close(o[1]);
        close(e[1]);
        out = o[0];
        err = e[0];
        REQUIRE(pid > 0, failed("fork", errno));
    }
    ~Child()
    {
        if (pid > 0 && status == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        for (int fd : {out, err, stalled})
            close(fd);
    }
    // Reads until standard output holds `text` or, with none, until both pipes are at their end
    // and the child is reaped; false at the deadline, once the text can no longer come, or once
    // a stream passes 1 MiB (`overflowed` names it).
    bool read_until(const char *text)
    {
        using namespace std::chrono;
        while (text ? stdout_text.find(text) == std::string::npos : out >= 0 || err >= 0) {
            auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
            pollfd fds[] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
            // Past the deadline, poll takes one last look at what has come by then.
            if ((text && out < 0) || overflowed || poll(fds, 2, int(left > 0 ? left : 0)) <= 0)
                return false;
            for (int i = 0; i < 2; ++i) {
                char buf[4096];
                ssize_t n = fds[i].revents ? read(fds[i].fd, buf, sizeof(buf)) : -1;
                std::string &text_read = i ? stderr_text : stdout_text;
                if (n > 0 && text_read.size() + size_t(n) > (1 << 20))
                    overflowed = i ? "standard error" : "standard output";
                else if (n > 0)
                    text_read.append(buf, size_t(n));
                else if (fds[i].revents)
                    close(std::exchange(i ? err : out, -1));
            }
        }
        for (int reaped; !text && status == -1;) { // the pipes' end: it has ended, or soon will
            if (waitpid(pid, &reaped, WNOHANG) == pid)
                status = reaped;
            else if (steady_clock::now() >= deadline || poll(nullptr, 0, 1) < 0)
                return false;
        }
        return true;
    }
    void wait_for(const std::string &text)
    {
        REQUIRE(read_until(text.c_str()),
                "waited for " + shown(text) + ", got " + shown(stdout_text) + "; " + how());
    }
    // Sends `sig` again and again, as fast as it can, until the child is reaped: one stop signal
    // must end it as one would, however many follow. At the deadline, finish() says so.
    void stop(int sig)
    {
        for (int i = 0; i < 1000000 && status == -1 && std::chrono::steady_clock::now() < deadline;
             ++i)
            if (int reaped; kill(pid, sig) == 0 && waitpid(pid, &reaped, WNOHANG) == pid)
                status = reaped;
    }
    // Ends the test, and the child, at the deadline or where a stream passes 1 MiB.
    void finish()
    {
        if (read_until(nullptr))
            return;
        kill(pid, SIGKILL);
        std::string why = overflowed ? overflowed + std::string(" passed 1 MiB") : "deadline";
        REQUIRE(false, "killed at its " + why + ": " + how());
    }
    // Its exit status, or died_of the signal that ended it.
    int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }
    // How it ended, and what it wrote on standard error.
    std::string how() const
    {
        std::string ended = status == -1 ? "still running"
                            : code() < 0 ? "died of signal " + std::to_string(-code())
                                         : "status " + std::to_string(code());
        return ended + ", standard error " + shown(stderr_text);
    }
};

struct Udp {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    uint16_t port;    // the one bound, also where 0 was asked for
    sockaddr_in from; // the sender of the last datagram received
    // Binds `asked` or, where it is taken, the nearest free port below it down to `lowest`.
    Udp(const char *ip, uint16_t asked, uint16_t lowest = UINT16_MAX)
    {
        sockaddr_in addr = address(ip, asked);
        socklen_t len = sizeof(addr);
        int bound;
        while ((bound = bind(fd, reinterpret_cast<sockaddr *>(&addr), len)) != 0 &&
               errno == EADDRINUSE && ntohs(addr.sin_port) > lowest)
            addr.sin_port = htons(ntohs(addr.sin_port) - 1);
        REQUIRE(bound == 0 && getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0,
                failed(ip + (" port " + std::to_string(asked)), errno));
        port = ntohs(addr.sin_port);
    }
    ~Udp() { close(fd); }
    // Waits for a datagram from `sender`; where none comes, the failure shows how that ended.
    std::string receive(Child &sender)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            sender.finish();
        REQUIRE(p.revents, "no datagram arrived; " + sender.how());
        char buf[4096];
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
        REQUIRE(n >= 0, failed("recvfrom", errno));
        return std::string(buf, size_t(n));
    }
    void send(const std::string &data, const sockaddr_in &to) const
    {
        ssize_t n = sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                           sizeof(to));
        ASSERT_EQ(n, ssize_t(data.size())) << failed("sendto", errno);
    }
};

constexpr auto died_of = [](int sig) { return -sig; }; // as Child::code() says it

// Waits for the end of `child` and checks all that it wrote and how it ended.
inline void expect_ended(Child &child, const std::string &out, const std::string &err, int code)
{
    child.finish();
    EXPECT_EQ(child.stdout_text, out);
    EXPECT_EQ(child.stderr_text, err);
    EXPECT_EQ(child.code(), code);
}

// What the client prints for a reply: its first 1024 bytes, up to the first zero byte.
constexpr char first[] = "Hello message sent.\n";
inline std::string printed_for(const std::string &reply)
{
    std::string shown = reply.substr(0, 1024);
    return first + ("Server : " + shown.substr(0, shown.find('\0'))) + "\n";
}

// A directory under $TMPDIR (else /tmp), removed with all it holds however the test ends.
struct TempDir {
    std::string path = env_or("TMPDIR", "/tmp") + "/greeting-test-XXXXXX";
    TempDir() { REQUIRE(mkdtemp(path.data()), failed("mkdtemp", errno)); }
    ~TempDir() { std::filesystem::remove_all(path, ignored); }
    std::error_code ignored;
};

// While a program runs, none of its sockets stands in for a standard descriptor, closed or not.
inline void expect_standard_descriptors(pid_t pid)
{
    for (int fd = 0; fd <= 2; ++fd) {
        auto link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        std::error_code closed;
        auto target = std::filesystem::read_symlink(link, closed).string();
        EXPECT_NE(target.rfind("socket:", 0), 0u) << target;
    }
}

// Reads numbers from a file of /proc.
template <typename... Number> void scan(const std::string &path, const char *format, Number *...out)
{
    FILE *f = fopen(path.c_str(), "r");
    REQUIRE(f && fscanf(f, format, out...) == int(sizeof...(out)), failed(path.c_str(), errno));
    fclose(f);
}

// Runs a client against a demo peer from `bin`, both started as a user would; returns their output.
constexpr char listening[] = "greeting-peer: listening on 127.0.0.1:8080\n";
inline std::string expect_demo_exchange(const std::string &bin)
{
    Child peer(bin + "/greeting-peer", {.args = {"--once"}});
    peer.wait_for(listening);
    Child client(bin + "/client");
    expect_ended(client, printed_for(ANSWER), "", 0);
    peer.finish();
    // The client's port is the system's choice.
    const std::string report =
        R"(greeting-peer: 17 bytes from 127\.0\.0\.1:\d+: "Hello from client"\n)";
    EXPECT_TRUE(std::regex_match(peer.stdout_text, std::regex(listening + report)))
        << peer.stdout_text;
    EXPECT_EQ(peer.stderr_text, "");
    EXPECT_EQ(peer.code(), 0);
    return peer.stdout_text + client.stdout_text;
}

// A port on 127.0.0.1 other than 8080 is the system's choice.
inline std::string any_port(const std::string &text)
{
    return std::regex_replace(text, std::regex(R"(127\.0\.0\.1:(?!8080\b)\d+)"), "127.0.0.1:PORT");
}
inline std::string options_in(const std::string &text) // the --names in it, run together
{
    return std::regex_replace(text, std::regex(R"((--[a-z]+)|[\s\S])"), "$1");
}
// Checks that each line of a document that shows what a program prints is in `printed`, else
// names it: a DIAGNOSTICS tag, in an example a line after a `$ ` command, a table row's last code,
// a bold line that begins with the peer's name. A manual page is read as configured (with the
// lines of man/*.1.in), escapes undone, .BI's italic word (or <reason>) any text. Returns the
// text of SYNOPSIS and of the tags of OPTIONS.
inline std::map<std::string, std::string> expect_shown(const std::string &name, std::string printed)
{
    const bool page = name.rfind("man/", 0) == 0;
    std::ifstream file(page ? BUILD_DIR "/" + name.substr(0, name.size() - 3)
                            : SOURCE_DIR "/" + name);
    printed = "\n" + any_port(printed);
    std::map<std::string, std::string> options;
    std::string line, previous, section, text;
    bool example = false, any = false;
    for (int n = 1; std::getline(file, line); ++n, previous = line) {
        std::smatch cell;
        bool row_ends = !page && std::regex_search(line, cell, std::regex("`([^`]*)` \\|$"));
        text = std::regex_replace(row_ends ? cell[1].str() : line, std::regex("^    "), "");
        text = std::regex_replace(text, std::regex(R"x(^\.BI "([^"]*)" \w+ ?(.*)|<\w+>)x"),
                                  "$1\x01$2");
        text = std::regex_replace(
            text, std::regex(line[0] == '.' ? R"(^\.[BIR]+ |"|\\&|\\(?=-))" : R"(\\(?=-))"), "");
        section = line.rfind(".SH ", 0) == 0 ? line.substr(4) : section;
        bool command = text.rfind("$ ", 0) == 0, tag = previous == ".TP" || previous == ".TQ";
        example = (command && (previous.empty() || previous == ".nf")) ||
                  (example && !line.empty() && line != ".fi");
        if (section == "SYNOPSIS" || (section == "OPTIONS" && tag))
            options[section] += text;
        if ((example && !command) || row_ends || (section == "DIAGNOSTICS" && tag) ||
            (line.rfind(".B ", 0) == 0 &&
             std::regex_search(text, std::regex("^greeting-peer( \\(|:)")))) {
            std::string pattern =
                std::regex_replace(any_port(text), std::regex(R"([.^$|()\[\]{}*+?\\])"), "\\$&");
            pattern = "\n" + std::regex_replace(pattern, std::regex("\x01"), ".+") + "\n";
            EXPECT_TRUE(std::regex_search(printed, std::regex(pattern)))
                << name << ":" << n << ": no run prints " << shown(text);
            any = true;
        }
    }
    EXPECT_TRUE(any) << name << " shows nothing that a program prints";
    return options;
}
