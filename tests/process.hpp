// Running the real velmar binary from tests: a scratch directory, a child process with its
// standard output captured, and the outcome (exit status or signal).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The banner that opens every accepted run, for the names as the program shows them.
inline std::string expected_banner(const std::string& source, const std::string& destination) {
    const std::string dashes(79, '-');
    std::string name_line = "---       Velmar v0.08";  // the name in columns 11 to 22
    name_line += std::string(76 - name_line.size(), ' ') + "---";
    return dashes + "\n" + name_line + "\n" + dashes + "\n" + "Sourcefile:       " + source +
           "\n" + "Destinationfile:  " + destination + "\n";
}

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "velmar-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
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
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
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

// Runs the converter with `args` (argv[1] onwards) in directory `cwd`. `child_setup` runs in the
// child just before exec (resource limits, signal dispositions).
inline RunResult run_velmar(const std::vector<std::string>& args, const fs::path& cwd,
                            const std::function<void()>& child_setup = {}) {
    std::vector<std::string> argv_s = {VELMAR_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Output goes to files, not pipes: no risk of a full pipe blocking the child.
    const fs::path out_path = cwd / ".." / (cwd.filename().string() + ".stdout");
    const fs::path err_path = cwd / ".." / (cwd.filename().string() + ".stderr");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (child_setup) child_setup();
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    RunResult r;
    r.exited = WIFEXITED(wstatus);
    r.status = r.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
    const auto out = read_file(out_path), err = read_file(err_path);
    r.out.assign(out.begin(), out.end());
    r.err.assign(err.begin(), err.end());
    fs::remove(out_path);
    fs::remove(err_path);
    return r;
}

// The corpus of real modules; with CI=true its absence is an error, not a reason to skip.
inline bool corpus_available(std::string& why) {
    if (fs::is_directory(VELMAR_CORPUS_DIR)) return true;
    why = std::string("corpus not found at ") + VELMAR_CORPUS_DIR;
    return false;
}
inline bool running_in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

}  // namespace velmar::test

// Skips the test when the corpus is missing, or fails it when running in CI.
#define VELMAR_REQUIRE_CORPUS()                                          \
    do {                                                                 \
        std::string why_;                                                \
        if (!::velmar::test::corpus_available(why_)) {                   \
            if (::velmar::test::running_in_ci()) FAIL() << why_;         \
            GTEST_SKIP() << why_;                                        \
        }                                                                \
    } while (0)
