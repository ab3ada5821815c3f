// SPDX-License-Identifier: MIT
// measure: runs one command and prints its wall time in seconds, its peak resident set in KiB
// and its exit status, as "SECONDS KIB STATUS" on one line of standard output. The command's
// own standard output goes to /dev/null, or with --stdout PATH to a file created (truncated)
// just before it starts, so `measure --stdout copy cat a` times the same work as the shell's
// `cat a > copy`, including the open of the destination.
//
// Wall time comes from CLOCK_MONOTONIC around fork/wait; the peak RSS is the child's ru_maxrss
// from wait4, so it covers the measured process alone.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    const char* stdout_path = "/dev/null";
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--stdout") == 0) {
        stdout_path = argv[2];
        first = 3;
    }
    if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
    if (first >= argc) {
        std::fprintf(stderr, "usage: measure [--stdout PATH] [--] COMMAND [ARG...]\n");
        return 2;
    }

    const double start = now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("measure: fork");
        return 2;
    }
    if (pid == 0) {
        const int fd = open(stdout_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
            std::perror("measure: standard output");
            _exit(127);
        }
        close(fd);
        execvp(argv[first], argv + first);
        std::perror("measure: exec");
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0) {
        std::perror("measure: wait4");
        return 2;
    }
    const double elapsed = now() - start;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%.6f %ld %d\n", elapsed, usage.ru_maxrss, code);
    return 0;
}
