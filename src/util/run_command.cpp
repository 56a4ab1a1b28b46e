#include <util/run_command.h>

#include <util/fs_helpers.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace {

[[noreturn]] void ThrowSystemError(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

std::string ErrorText(int err) { return std::generic_category().message(err); }

/** An owned descriptor. */
class Fd
{
public:
    Fd() = default;
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }
    void Reset(int fd)
    {
        Close();
        m_fd = fd;
    }
    void Close()
    {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd{-1};
};

/** A close-on-exec pipe whose ends are both above the standard descriptors, so that moving the
 *  child's ends onto 0, 1 and 2 can never overwrite another end. */
void MakePipe(Fd& read_end, Fd& write_end)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) ThrowSystemError("pipe2 failed");
    for (int& fd : fds) {
        if (fd > STDERR_FILENO) continue;
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int err = errno;
        close(fd);
        fd = moved;
        if (moved < 0) {
            for (int other : fds) {
                if (other >= 0) close(other);
            }
            errno = err;
            ThrowSystemError("fcntl failed");
        }
    }
    read_end.Reset(fds[0]);
    write_end.Reset(fds[1]);
}

std::vector<std::string> SplitCommand(std::string_view command)
{
    std::vector<std::string> args;
    size_t pos = 0;
    while (pos < command.size()) {
        const size_t end = std::min(command.find_first_of(" \t", pos), command.size());
        if (end > pos) args.emplace_back(command.substr(pos, end - pos));
        pos = end + 1;
    }
    return args;
}

/** Where execve tries the program: itself when it names a path, else each PATH entry in turn
 *  (an empty entry is the current directory). Built before fork, because the child may only
 *  make async-signal-safe calls. */
std::vector<std::string> CandidatePaths(const std::string& program)
{
    if (program.find('/') != std::string::npos) return {program};
    const char* path_env = std::getenv("PATH");
    const std::string_view path{path_env ? path_env : "/usr/local/bin:/usr/bin:/bin"};
    std::vector<std::string> paths;
    size_t pos = 0;
    while (true) {
        const size_t end = std::min(path.find(':', pos), path.size());
        const std::string_view dir = path.substr(pos, end - pos);
        paths.push_back((dir.empty() ? std::string{"."} : std::string{dir}) + "/" + program);
        if (end == path.size()) break;
        pos = end + 1;
    }
    return paths;
}

/** Blocks SIGPIPE on this thread for its lifetime, so writing to a pipe whose reader has gone
 *  fails with EPIPE instead of ending the process; a SIGPIPE raised meanwhile is consumed. */
class SigpipeBlock
{
public:
    SigpipeBlock()
    {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
        sigset_t pending;
        sigpending(&pending);
        m_was_pending = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeBlock()
    {
        if (!m_was_pending) {
            const timespec zero{0, 0};
            while (sigtimedwait(&m_set, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t m_set;
    sigset_t m_old;
    bool m_was_pending{false};
};

/** Reaps the child. Until Wait() succeeded, destruction kills and reaps it, so no error path
 *  leaves a running or zombie child behind. */
class Child
{
public:
    explicit Child(pid_t pid) : m_pid{pid} {}
    ~Child()
    {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        int status;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    /** The exit status, or the signal number when a signal ended the child. */
    int Wait()
    {
        int status = 0;
        pid_t ret;
        do {
            ret = waitpid(m_pid, &status, 0);
        } while (ret < 0 && errno == EINTR);
        if (ret < 0) ThrowSystemError("waitpid failed");
        return Reaped(status);
    }

    /** Wait(), giving up at `deadline` (the child is then still running, and the destructor
     *  kills it). */
    std::optional<int> WaitUntil(std::chrono::steady_clock::time_point deadline)
    {
        while (true) {
            int status = 0;
            const pid_t ret = waitpid(m_pid, &status, WNOHANG);
            if (ret < 0 && errno != EINTR) ThrowSystemError("waitpid failed");
            if (ret == m_pid) return Reaped(status);
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
    }

private:
    int Reaped(int status)
    {
        m_pid = 0;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return WTERMSIG(status);
        return status;
    }

    pid_t m_pid;
};

[[noreturn]] void ExecChild(int in_fd, int out_fd, int err_fd, int report_fd, const std::vector<std::string>& candidates, char* const* argv)
{
    // Only async-signal-safe calls from here on: another thread of the parent may have held a
    // lock (of malloc, say) at the moment of fork.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    RestoreOriginalFileDescriptorLimit();
    if (dup2(in_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0) {
        const int err = errno;
        (void)!write(report_fd, &err, sizeof(err));
        _exit(127);
    }
    // Every other inherited descriptor (sockets, databases, wallet files) closes at exec; the
    // report pipe stays usable until then because it is already close-on-exec.
    if (syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        const long max_fd = sysconf(_SC_OPEN_MAX);
        for (long fd = STDERR_FILENO + 1; fd < std::min(max_fd < 0 ? 65536L : max_fd, 1L << 20); ++fd) {
            fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        }
    }
    // execvp's search, done on paths built before fork: keep looking after "not found" or "not
    // a directory", report EACCES if any candidate had it, stop at any other failure.
    int err = ENOENT;
    bool saw_eacces = false;
    for (const std::string& candidate : candidates) {
        execve(candidate.c_str(), argv, environ);
        err = errno;
        if (err == EACCES) {
            saw_eacces = true;
        } else if (err != ENOENT && err != ENOTDIR) {
            break;
        }
    }
    if (saw_eacces && (err == ENOENT || err == ENOTDIR)) err = EACCES;
    (void)!write(report_fd, &err, sizeof(err));
    _exit(127);
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

} // namespace

namespace {

[[noreturn]] void ThrowTimedOut(const std::string& str_command, std::chrono::milliseconds timeout)
{
    throw std::runtime_error(tinyformat::format("RunCommandParseJSON error: process(%s) did not finish within %g seconds", str_command,
                                                static_cast<double>(timeout.count()) / 1000.0));
}

/** Runs `args` (program first); `str_command` is how the messages name the command. Without a
 *  time-out the call waits as long as the child runs. */
UniValue RunArgumentsParseJSON(const std::vector<std::string>& args, const std::string& str_command,
                               const std::string& str_std_in, std::optional<std::chrono::milliseconds> timeout)
{
    if (args.empty()) return UniValue{};

    const std::vector<std::string> candidates = CandidatePaths(args[0]);
    std::vector<std::string> arg_storage = args;
    std::vector<char*> argv;
    for (std::string& a : arg_storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    Fd in_r, in_w, out_r, out_w, err_r, err_w, report_r, report_w;
    MakePipe(in_r, in_w);
    MakePipe(out_r, out_w);
    MakePipe(err_r, err_w);
    MakePipe(report_r, report_w);

    const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds{0});
    const pid_t pid = fork();
    if (pid < 0) ThrowSystemError("fork failed");
    if (pid == 0) ExecChild(in_r.Get(), out_w.Get(), err_w.Get(), report_w.Get(), candidates, argv.data());
    Child child{pid};
    in_r.Close();
    out_w.Close();
    err_w.Close();
    report_w.Close();

    // The report pipe closes at a successful exec, or carries the child's errno.
    int exec_errno = 0;
    size_t got = 0;
    while (got < sizeof(exec_errno)) {
        const ssize_t n = read(report_r.Get(), reinterpret_cast<char*>(&exec_errno) + got, sizeof(exec_errno) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == sizeof(exec_errno)) {
        child.Wait();
        throw std::runtime_error("execve failed: " + ErrorText(exec_errno));
    }
    report_r.Close();

    std::string out_text, err_text;
    int write_errno = 0;
    size_t written = 0;
    {
        const SigpipeBlock no_sigpipe;
        if (str_std_in.empty()) {
            in_w.Close();
        } else if (fcntl(in_w.Get(), F_SETFL, fcntl(in_w.Get(), F_GETFL) | O_NONBLOCK) != 0) {
            ThrowSystemError("fcntl failed");
        }
        char buf[65536];
        while (in_w.IsOpen() || out_r.IsOpen() || err_r.IsOpen()) {
            pollfd fds[3];
            nfds_t count = 0;
            const auto add = [&](const Fd& fd, short events) {
                if (fd.IsOpen()) fds[count++] = pollfd{fd.Get(), events, 0};
            };
            add(in_w, POLLOUT);
            add(out_r, POLLIN);
            add(err_r, POLLIN);
            int wait_ms = -1;
            if (timeout) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left <= std::chrono::milliseconds{0}) ThrowTimedOut(str_command, *timeout);
                wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
            }
            const int ready = poll(fds, count, wait_ms);
            if (ready < 0) {
                if (errno == EINTR) continue;
                ThrowSystemError("poll failed");
            }
            if (ready == 0) continue;
            for (nfds_t i = 0; i < count; ++i) {
                if (fds[i].revents == 0) continue;
                if (fds[i].fd == in_w.Get()) {
                    const size_t chunk = std::min(str_std_in.size() - written, sizeof(buf));
                    const ssize_t n = write(in_w.Get(), str_std_in.data() + written, chunk);
                    if (n > 0) {
                        written += static_cast<size_t>(n);
                        if (written == str_std_in.size()) in_w.Close();
                    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                        write_errno = errno;
                        in_w.Close();
                    }
                    continue;
                }
                const bool is_out = fds[i].fd == out_r.Get();
                Fd& fd = is_out ? out_r : err_r;
                std::string& text = is_out ? out_text : err_text;
                const ssize_t n = read(fd.Get(), buf, sizeof(buf));
                if (n > 0) {
                    if (text.size() + static_cast<size_t>(n) > MAX_COMMAND_OUTPUT_BYTES) {
                        throw std::runtime_error(tinyformat::format("RunCommandParseJSON error: process(%s) wrote more than %u bytes to standard %s",
                                                                    str_command, MAX_COMMAND_OUTPUT_BYTES, is_out ? "output" : "error"));
                    }
                    text.append(buf, static_cast<size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    fd.Close();
                }
            }
        }
    }

    // A child may close its output and still not exit.
    std::optional<int> waited{timeout ? child.WaitUntil(deadline) : std::optional<int>{child.Wait()}};
    if (!waited) ThrowTimedOut(str_command, *timeout);
    const int status = *waited;
    if (status != 0) {
        throw std::runtime_error(tinyformat::format("RunCommandParseJSON error: process(%s) returned %d: %s\n", str_command, status, FirstLine(err_text)));
    }
    if (write_errno != 0) {
        throw std::runtime_error(tinyformat::format("RunCommandParseJSON error: could not write standard input of process(%s): %s",
                                                    str_command, ErrorText(write_errno)));
    }
    return ParseCommandOutputJSON(out_text);
}

} // namespace

UniValue ParseCommandOutputJSON(const std::string& out_text)
{
    const std::string result = FirstLine(out_text);
    UniValue value;
    if (!value.Parse(result)) throw std::runtime_error("Unable to parse JSON: " + result);
    return value;
}

UniValue RunCommandParseJSON(const std::string& str_command, const std::string& str_std_in)
{
    return RunArgumentsParseJSON(SplitCommand(str_command), str_command, str_std_in, std::nullopt);
}

UniValue RunCommandParseJSON(const std::vector<std::string>& args, const std::string& str_std_in)
{
    std::string joined;
    for (const std::string& arg : args) joined += (joined.empty() ? "" : " ") + arg;
    return RunArgumentsParseJSON(args, joined, str_std_in, std::nullopt);
}

UniValue RunCommandParseJSON(const std::vector<std::string>& args, const std::string& str_std_in, std::chrono::milliseconds timeout)
{
    std::string joined;
    for (const std::string& arg : args) joined += (joined.empty() ? "" : " ") + arg;
    return RunArgumentsParseJSON(args, joined, str_std_in, timeout);
}

std::vector<std::string> SplitCommandLine(std::string_view command) { return SplitCommand(command); }
