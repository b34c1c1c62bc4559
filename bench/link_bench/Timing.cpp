/*
 * Clocks for the benchmark: processCpuSeconds reads the CPU time of every thread of this process.
 * runTimed runs one child with its standard output on a file, taking wall time on the steady clock
 * and the child's user and system time from wait4.
 */
#include "Timing.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

namespace {
double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}
}  // namespace

ChildTimes runTimed(const std::vector<std::string>& argv, const std::string& output) {
    ChildTimes times;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        // The file is truncated, so each run replaces the last one's output; argv[0] must be a
        // path, as execv does not search PATH.
        const int out = open(output.empty() ? "/dev/null" : output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        execv(args[0], args.data());
        _exit(127);
    }
    // A failed fork or wait returns the defaults: exit code -1 and wall time -1.
    if (pid < 0) return times;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return times;
    times.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A child ended by a signal reports 128.
    times.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    times.userSeconds = seconds(usage.ru_utime);
    times.systemSeconds = seconds(usage.ru_stime);
    return times;
}
