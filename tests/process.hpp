// SPDX-License-Identifier: MIT
// Running the real velmar binary from tests: a scratch directory, a child process with its
// standard output captured, and the outcome (exit status or signal).
#pragma once

#ifndef _WIN32  // the Windows build's unit suites use only the file helpers
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <process.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmar::test {

namespace fs = std::filesystem;

// The names of the entries of a directory, sorted.
inline std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The banner that opens every accepted run, for the names as the program shows them.
inline std::string expected_banner(const std::string& source, const std::string& destination) {
    const std::string dashes(79, '-');
    std::string name_line = "---       Velmar v" VELMAR_VERSION;  // the name from column 11
    name_line += std::string(76 - name_line.size(), ' ') + "---";
    return dashes + "\n" + name_line + "\n" + dashes + "\n" + "Sourcefile:       " + source + "\n" +
           "Destinationfile:  " + destination + "\n";
}

// Gives a tree's folders back to their owner (read, write, search), below the folder first, so
// that a tree whose folders a test made unreadable can be removed.
inline void open_folders(const fs::path& dir) {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) open_folders(it->path());
}

// A fresh directory under the system's temporary directory, removed with everything in it, also
// the folders a test left unreadable (which only root could remove as they are).
class TempDir {
public:
    TempDir() {
#ifdef _WIN32
        // No mkdtemp: the process's number and a count, until a name is new.
        static unsigned made = 0;
        do {
            path_ = fs::temp_directory_path() /
                    ("velmar-test-" + std::to_string(_getpid()) + "-" + std::to_string(++made));
        } while (!fs::create_directory(path_));
#else
        std::string pattern = (fs::temp_directory_path() / "velmar-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
#endif
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
        if (fs::symlink_status(path_, ec).type() == fs::file_type::directory) {
            open_folders(path_);
            fs::remove_all(path_, ec);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    std::vector<std::string> entries() const { return test::entries(path_); }

private:
    fs::path path_;
};

inline void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

inline std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct RunResult {
    bool exited = false;  // false: ended by a signal
    int status = -1;      // exit status, or the signal number
    std::string out;      // everything written to standard output
    std::string err;      // everything written to standard error
};

#ifndef _WIN32
// Runs the converter (`binary`, by default the one built) with `args` (argv[1] onwards) in
// directory `cwd`. `child_setup` runs in the child just before exec (resource limits, signal
// dispositions, another user). The child is killed by SIGALRM after 120 s: a hang shows up as a
// signal.
inline RunResult run_velmar(const std::vector<std::string>& args, const fs::path& cwd,
                            const std::function<void()>& child_setup = {},
                            const std::string& binary = VELMAR_BINARY) {
    std::vector<std::string> argv_s = {binary};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Output through pipes, not files: a file-size limit set for the child must bind only the
    // converter's own file.
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        if (in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        for (int fd : {in, out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
        ::alarm(120);
        if (child_setup) child_setup();
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    RunResult r;
    // Both pipes are drained as data arrives, so a chatty child never blocks on a full one.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    for (int open_pipes = 2; open_pipes > 0;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    r.exited = WIFEXITED(wstatus);
    r.status = r.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
    return r;
}

// A child process that runs `loop` until it is killed (end_process); its pid.
inline pid_t forever(const std::function<void()>& loop) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (;;) loop();
    }
    return pid;
}

inline void end_process(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Until `done` holds, or a minute has passed (a bound for a hang, never a stand-in for the
// event): whether it came.
inline bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::usleep(100);
    }
    return true;
}

// As `cat A B >/dev/null` in a loop, until killed: each name opened in turn and read to its end,
// the reader a FIFO among them waits for, whichever name it has now.
inline pid_t read_names_forever(const fs::path& a, const fs::path& b) {
    return forever([&] {
        for (const fs::path& name : {a, b}) {
            const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            char buf[65536];
            while (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) {
            }
            if (fd >= 0) ::close(fd);
        }
    });
}

#ifdef SWAP_NAMES_BINARY
// The tests' attacker, swap_names A B, until killed (end_process); returns once it has begun.
inline pid_t swap_names_forever(const fs::path& a, const fs::path& b) {
    const std::string a_name = a.string(), b_name = b.string();
    const auto file_of = [&] {
        struct stat st {};
        return ::lstat(a_name.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const ino_t before = file_of();
    const pid_t pid = forever([&] {
        ::execl(SWAP_NAMES_BINARY, SWAP_NAMES_BINARY, a_name.c_str(), b_name.c_str(), nullptr);
        ::_exit(127);
    });
    wait_until([&] { return file_of() != before; });
    return pid;
}
#endif

// How many unfinished temporary files (the song's, the report's) the process `pid` holds open in
// the folder `dir`: unnamed ones with no name yet (the kernel shows them there as "#INODE
// (deleted)", and keeps doing so after the file has been given its name: the count of links
// tells), or named ones still under their temporary name. Only the folder's: a descriptor of
// an unlinked file that the test process itself inherited (a shell's here-document, a log file
// removed under a parent) is no file of the run, and the forked child holds it until its exec.
inline int temporary_files_held(pid_t pid, const fs::path& dir) {
    std::error_code ec;
    const fs::path folder = fs::canonical(dir, ec);
    if (ec) return 0;
    int held = 0;
    fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string to = fs::read_symlink(it->path(), ec).string();
        if (ec) {
            ec.clear();
            continue;
        }
        const bool unlinked = to.ends_with(" (deleted)");
        if (unlinked) to.resize(to.size() - std::string(" (deleted)").size());
        const fs::path target(to);
        if (target.parent_path() != folder) continue;
        struct stat st {};
        if (unlinked ? ::stat(it->path().c_str(), &st) == 0 && st.st_nlink == 0
                     : target.filename().string().starts_with(".velmar-"))
            ++held;
    }
    return held;
}

// Whether the process `pid` waits for a FIFO's reader, as /proc shows it: asleep (the state
// "S") in the open that waits for the other end ("fifo_open" where it waits), or in a pause
// between tries of an open that does not wait (the program sleeps nowhere else).
inline bool waits_for_fifo_reader(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream stat_file(proc + "/stat");
    std::string stat_line;
    std::getline(stat_file, stat_line);
    const std::size_t comm_end = stat_line.rfind(')');  // the name may hold spaces
    if (comm_end == std::string::npos || stat_line.compare(comm_end, 3, ") S") != 0) return false;
    std::ifstream wchan_file(proc + "/wchan");
    std::string wchan;
    std::getline(wchan_file, wchan);
    if (wchan.find("fifo") != std::string::npos) return true;
    std::ifstream syscall_file(proc + "/syscall");
    long call = -1;
    if (!(syscall_file >> call)) return false;  // "running", or not readable
#ifdef SYS_nanosleep
    if (call == SYS_nanosleep) return true;
#endif
#ifdef SYS_clock_nanosleep
    if (call == SYS_clock_nanosleep) return true;
#endif
    return false;
}

// What became of a signal meant for a run while it writes.
enum class Caught {
    writing,   // the run held its unfinished temporary files when the signal reached it
    finished,  // it had finished first (nothing was sent): an attempt to make again
    never,     // it ran on for a minute without creating them
};

// Sends `sig` to the run `pid` while it holds `files` unfinished temporary files (the song's,
// the report's) in the folder `dir`. A fast run can finish between a look at its files and the
// signal, and on a loaded machine even before the first look: once seen writing, the run is
// stopped, and looked at again, so that what it holds cannot change before it takes the signal,
// which comes first when it goes on. The run is not reaped.
inline Caught signal_while_writing(pid_t pid, const fs::path& dir, int sig, int files = 1) {
    const auto state = [pid](int options) {  // si_code of its change, 0 for none yet
        siginfo_t info{};
        return ::waitid(P_PID, pid, &info, options | WNOWAIT) == 0 && info.si_pid == pid
                   ? info.si_code
                   : 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (temporary_files_held(pid, dir) < files) {
        if (state(WEXITED | WNOHANG) != 0) return Caught::finished;
        if (std::chrono::steady_clock::now() > deadline) return Caught::never;
        ::usleep(50);
    }
    ::kill(pid, SIGSTOP);
    if (state(WEXITED | WSTOPPED) != CLD_STOPPED) return Caught::finished;
    const bool writing = temporary_files_held(pid, dir) >= files;
    if (writing) ::kill(pid, sig);
    ::kill(pid, SIGCONT);
    return writing ? Caught::writing : Caught::finished;
}

// A copy of the converter that any user can run (the build tree may not be open to others).
struct PublicBinary {
    TempDir dir;
    std::string path = (dir / "velmar").string();
    PublicBinary() {
        const auto open_to_all = fs::perms::owner_all | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec;
        fs::permissions(dir.path(), open_to_all);
        fs::copy_file(VELMAR_BINARY, path);
        fs::permissions(path, open_to_all);
    }
};

// The user nobody, for the tests that need an ordinary user: root may write any file and replace
// any other user's. `become` runs in a child before exec.
struct Nobody {
    uid_t uid = 0;
    gid_t gid = 0;
    bool found = false;
    Nobody() {
        if (const passwd* p = ::getpwnam("nobody")) {
            uid = p->pw_uid;
            gid = p->pw_gid;
            found = true;
        }
    }
    std::function<void()> become() const {
        const uid_t u = uid;
        const gid_t g = gid;
        return [u, g] {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(g, g, g) != 0 ||
                ::setresuid(u, u, u) != 0)
                ::_exit(125);
        };
    }
};
#endif

}  // namespace velmar::test
