#ifndef HALMIRET_UTIL_SIGNALINTERRUPT_H
#define HALMIRET_UTIL_SIGNALINTERRUPT_H

// The process's shutdown request: an atomic flag plus a pipe that carries one-byte wake-up
// tokens, so that a signal handler or another thread can both set the flag and wake a thread
// blocked in wait(). Raising is async-signal-safe (one atomic exchange and one write(2)); the
// flag may be read from any thread. Both pipe ends are close-on-exec so child processes do not
// inherit them. Not copyable: it owns the pipe.

#include <atomic>

namespace util {

class SignalInterrupt
{
public:
    /** Clears the flag and opens the pipe; throws std::ios_base::failure "Could not create
     *  TokenPipe" when the pipe cannot be made. */
    SignalInterrupt();
    /** Closes the write end, then the read end. */
    ~SignalInterrupt();
    SignalInterrupt(const SignalInterrupt&) = delete;
    SignalInterrupt& operator=(const SignalInterrupt&) = delete;

    /** True once raised (and not Reset since). Never blocks. */
    explicit operator bool() const noexcept { return m_flag.load(std::memory_order_acquire); }

    /** Raises the flag. If it was already raised, returns true at once; otherwise writes the
     *  token and returns whether exactly one byte was written. Async-signal-safe. */
    [[nodiscard]] bool operator()() noexcept;

    /** If raised, consumes the token and clears the flag. False (flag left raised) when the
     *  token cannot be read; true otherwise. */
    [[nodiscard]] bool Reset() noexcept;

    /** Blocks until the flag is raised. The token is put back, so other waiters and Reset still
     *  see the request. False when the pipe fails or yields anything but the token. */
    [[nodiscard]] bool wait() noexcept;

private:
    bool ReadToken() noexcept;

    std::atomic<bool> m_flag{false};
    int m_read_fd{-1};
    int m_write_fd{-1};
};

} // namespace util

#endif
