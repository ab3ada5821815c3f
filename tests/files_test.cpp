// SPDX-License-Identifier: MIT
// The files and signals around a run, through the real binary and real processes: signals that
// the parent ignored, a signal at the moment the temporary file is created, a source that is
// not a regular file, every kind of destination a plain create-for-writing meets (links,
// read-only files, permission bits and owners, FIFOs, names too long for the file system), and
// the attacks on them: links the system does not follow, names swapped while a run looks at
// them, a file system without stable inode numbers, descriptors named as the report.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "doubles.hpp"
#include "files.hpp"
#include "helpers.hpp"
#include "process.hpp"
#include "signals.hpp"
#include "xm_builder.hpp"

namespace velmar::test {
namespace {

const std::string dashes(79, '-');
const std::string success_tail = "\n" + dashes + "\n\nXM successfully converted to NTK\n\n";

// A module whose conversion takes long enough to be caught while it writes.
Bytes large_module() {
    XmBuilder xm;
    xm.add_instrument("big", {XmSample::raw(Bytes(32 << 20, 1))});
    return xm.bytes();
}

std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root))
        names.insert(e.path().lexically_relative(root).string());  // links not followed
    return names;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

// The converter as a child process with standard output to /dev/null; `setup` runs in the
// child before exec. Returns its pid.
pid_t spawn_velmar(const std::vector<std::string>& args, const fs::path& cwd,
                   const std::function<void()>& setup = {}) {
    std::vector<std::string> argv_s = {VELMAR_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::alarm(120);
        if (setup) setup();
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A FAT file system, mounted through FUSE from an image in a scratch directory: it tells no case
// apart and makes no unnamed files. With `use_ino` its inode numbers are the files' first
// clusters, stable under every spelling of a name; without, each spelling gets a number of its
// own. `why_not` says why there is none (no fusefat, no /dev/fuse, not allowed to mount), for
// the tests to skip with.
class FatMount {
public:
    explicit FatMount(bool use_ino = true) {
        const fs::path image = dir_ / "fat.img";
        mount_ = dir_ / "mnt";
        fs::create_directory(mount_);
        const std::string quiet = " >/dev/null 2>&1";
        if (std::system(("command -v mkfs.vfat >/dev/null && command -v fusefat >/dev/null" + quiet)
                            .c_str()) != 0) {
            why_not_ = "needs mkfs.vfat (dosfstools) and fusefat";
            return;
        }
        if (std::system(("truncate -s 160M '" + image.string() + "' && mkfs.vfat '" +
                         image.string() + "'" + quiet)
                            .c_str()) != 0 ||
            std::system(("fusefat -o rw+" + std::string(use_ino ? ",use_ino" : "") + " '" +
                         image.string() + "' '" + mount_.string() + "'" + quiet)
                            .c_str()) != 0) {
            why_not_ = "cannot mount a FAT image with fusefat here (no /dev/fuse, or not allowed)";
            return;
        }
        mounted_ = true;
    }
    ~FatMount() {
        if (mounted_) {
            [[maybe_unused]] const int done =
                std::system(("fusermount -u '" + mount_.string() + "' >/dev/null 2>&1").c_str());
        }
    }
    FatMount(const FatMount&) = delete;
    FatMount& operator=(const FatMount&) = delete;
    const std::string& why_not() const { return why_not_; }
    const fs::path& path() const { return mount_; }

private:
    TempDir dir_;
    fs::path mount_;
    bool mounted_ = false;
    std::string why_not_;
};

// ---- signals ----

// A signal the parent had set to ignored (SIGHUP under nohup, SIGINT and SIGQUIT for the
// background jobs of a script) stays ignored while the temporary file exists: the run goes on
// and the song is written whole.
TEST(Signals, IgnoredByTheParentStaysIgnored) {
    const Bytes xm = large_module();
    const auto expected_size = converted(xm).size();
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(::strsignal(sig));
        // A run that finished before its signal shows nothing; that attempt is made again.
        bool signalled_while_writing = false;
        for (int attempt = 0; attempt < 5 && !signalled_while_writing; ++attempt) {
            TempDir dir;
            write_file(dir / "song.xm", xm);
            const pid_t pid =
                spawn_velmar({"song.xm"}, dir.path(), [sig] { ::signal(sig, SIG_IGN); });
            ASSERT_GT(pid, 0);
            const Caught caught = signal_while_writing(pid, dir.path(), sig);
            signalled_while_writing = caught == Caught::writing;
            const int status = wait_status(pid);
            ASSERT_NE(caught, Caught::never) << "the run never created its temporary file";
            ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_EQ(dir.entries(), (std::vector<std::string>{"song.ntk", "song.xm"}));
            EXPECT_EQ(fs::file_size(dir / "song.ntk"), expected_size);
        }
        EXPECT_TRUE(signalled_while_writing) << "every run had finished before its signal";
    }
}

// A signal at the very moment the temporary file has been created (the hook sends it from
// inside create()) leaves nothing behind, with the program's handler in place: a named
// temporary file is listed for it before it exists, and an unnamed one has no name to leave.
// The process ends by the signal.
TEST(Signals, SignalAsTheTemporaryFileIsCreatedLeavesNothing) {
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "named temporary file" : "unnamed file");
        for (const int sig : {SIGTERM, SIGUSR2}) {
            TempDir dir;
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                remove_temporary_files_on_fatal_signals();
                FileDestination destination((dir / "out.ntk").string());
                destination.named_temp_only = named;
                destination.on_temp_created = [sig] { ::raise(sig); };
                destination.create();
                ::_exit(0);  // the signal never came
            }
            const int status = wait_status(pid);
            ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
            EXPECT_EQ(WTERMSIG(status), sig);
            EXPECT_EQ(dir.entries(), std::vector<std::string>{});
        }
    }
}

// Whatever ends the run while it writes, a signal of any kind (SIGKILL included, which nothing
// can catch) or a crash, leaves no file behind and the existing song as it was: the song is an
// unnamed file until it is complete. Where the file system makes no unnamed files (FAT) the
// named temporary file goes with every signal that can be caught.
TEST(Signals, NothingLeftWhateverEndsTheRun) {
    const FatMount fat;
    const Bytes xm = large_module();
    const Bytes old = {'o', 'l', 'd'};
    const struct Case {
        const char* what;
        bool on_fat;
        int sig;
        bool with_report = false;  // the report's temporary file exists as well
    } cases[] = {
        {"SIGKILL", false, SIGKILL},
        {"SIGUSR1", false, SIGUSR1},
        {"SIGALRM", false, SIGALRM},
        {"SIGTERM", false, SIGTERM},
        {"SIGKILL with a report", false, SIGKILL, true},
        {"SIGUSR1 on FAT", true, SIGUSR1},
        {"SIGALRM on FAT", true, SIGALRM},
        {"SIGSEGV on FAT", true, SIGSEGV},
        {"real-time signal on FAT", true, SIGRTMIN + 3},
        {"SIGTERM on FAT with a report", true, SIGTERM, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.on_fat && !fat.why_not().empty()) {
            std::cout << "[ SKIPPED  ] " << c.what << ": " << fat.why_not() << "\n";
            continue;
        }
        bool signalled_while_writing = false;
        for (int attempt = 0; attempt < 5 && !signalled_while_writing; ++attempt) {
            TempDir scratch;
            // A fresh folder each time: fusefat still finds some removed files.
            const fs::path dir =
                c.on_fat ? fat.path() / (std::to_string(c.sig) + "-" + std::to_string(attempt))
                         : scratch.path();
            fs::create_directory(dir);
            write_file(dir / "song.xm", xm);
            write_file(dir / "song.ntk", old);
            const pid_t pid = spawn_velmar(
                c.with_report ? std::vector<std::string>{"--report-json", "r.json", "song.xm"}
                              : std::vector<std::string>{"song.xm"},
                dir);
            ASSERT_GT(pid, 0);
            const Caught caught = signal_while_writing(pid, dir, c.sig, c.with_report ? 2 : 1);
            signalled_while_writing = caught == Caught::writing;
            const int status = wait_status(pid);
            ASSERT_NE(caught, Caught::never) << "the run never created its temporary files";
            if (!signalled_while_writing) {  // it had finished: try again
                if (c.on_fat) fs::remove_all(dir);
                continue;
            }
            ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
            EXPECT_EQ(WTERMSIG(status), c.sig);
            EXPECT_EQ(entries(dir), (std::vector<std::string>{"song.ntk", "song.xm"}));
            EXPECT_EQ(read_file(dir / "song.ntk"), old);
            if (c.on_fat) fs::remove_all(dir);  // room for the next module
        }
        EXPECT_TRUE(signalled_while_writing) << "every run had finished before its signal";
    }
}

// ---- the source ----

TEST(Source, FifoIsRefusedAtOnce) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "song.xm").c_str(), 0644), 0);
    // Opening a FIFO that no one writes would wait for good; 10 s is plenty for a refusal.
    const RunResult r = run_velmar({"song.xm"}, dir.path(), [] { ::alarm(10); });
    ASSERT_TRUE(r.exited) << "ended by signal " << r.status;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              expected_banner("song.XM", "song.ntk") + "\n\nCouldn't open the sourcefile.\n\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"song.xm"});
}

// ---- the destination ----

// Links: the link stays, and the file it leads to receives the song (created, for a dangling
// link). The temporary file is made beside the target, so nothing is left in either directory.
TEST(Destination, SymbolicLinksAreFollowed) {
    const struct Case {
        const char* what;
        std::string argument;                                    // the destination as given
        std::vector<std::pair<std::string, std::string>> links;  // name, link text
        bool target_exists;
        std::string target;
    } cases[] = {
        {"link to an existing file",
         "out.ntk",
         {{"out.ntk", "real/target.ntk"}},
         true,
         "real/target.ntk"},
        {"dangling link", "out.ntk", {{"out.ntk", "real/new.ntk"}}, false, "real/new.ntk"},
        {"relative to the link's directory",
         "sub/out.ntk",
         {{"sub/out.ntk", "../real/t.ntk"}},
         true,
         "real/t.ntk"},
        {"absolute link", "out.ntk", {{"out.ntk", "@/real/abs.ntk"}}, true, "real/abs.ntk"},
        {"chain of links",
         "out.ntk",
         {{"out.ntk", "sub/mid.ntk"}, {"sub/mid.ntk", "../real/end.ntk"}},
         true,
         "real/end.ntk"},
    };
    const Bytes xm = small_module();
    const Bytes song = converted(xm);
    const Bytes old = {'o', 'l', 'd'};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "song.xm", xm);
        fs::create_directory(dir / "real");
        fs::create_directory(dir / "sub");
        if (c.target_exists) write_file(dir / c.target, old);
        for (const auto& [name, to] : c.links) {
            const std::string text =
                to.starts_with("@") ? (dir.path() / to.substr(2)).string() : to;
            fs::create_symlink(text, dir / name);
        }
        auto expected = tree(dir.path());
        expected.insert(c.target);

        const RunResult r = run_velmar({"song.xm", c.argument}, dir.path());
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(tree(dir.path()), expected);
        for (const auto& [name, to] : c.links) EXPECT_TRUE(fs::is_symlink(dir / name)) << name;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / c.target)));
        EXPECT_EQ(read_file(dir / c.target), song);
    }
}

// A destination that is the module itself, under any other name, is refused where the
// destination is created, judged by the file's identity as cp judges "are the same file": the
// module is neither written nor replaced.
TEST(Destination, TheModuleItselfIsRefused) {
    const struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> links;  // name, link text
        std::string hard_link;                                   // a second name of song.xm
        std::string source_shown, destination_shown;
    } cases[] = {
        {"given name a link to the module",
         {"song.xm", "out.ntk"},
         {{"out.ntk", "song.xm"}},
         "",
         "song.XM",
         "out.NTK"},
        {"derived name a link to the module",
         {"d/x.xm"},
         {{"d/x.xm", "../song.xm"}, {"d/x.ntk", "../song.xm"}},
         "",
         "d/x.XM",
         "d/x.ntk"},
        {"link through ..",
         {"song.xm", "d/out.ntk"},
         {{"d/out.ntk", "../d/../song.xm"}},
         "",
         "song.XM",
         "d/out.NTK"},
        {"hard link", {"song.xm", "out.ntk"}, {}, "out.ntk", "song.XM", "out.NTK"},
    };
    const Bytes xm = small_module();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "song.xm", xm);
        fs::create_directory(dir / "d");
        for (const auto& [name, to] : c.links) fs::create_symlink(to, dir / name);
        if (!c.hard_link.empty()) fs::create_hard_link(dir / "song.xm", dir / c.hard_link);
        const auto before = tree(dir.path());

        const RunResult r = run_velmar(c.args, dir.path());
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, expected_banner(c.source_shown, c.destination_shown) +
                             "\n\nSourcefile and destinationfile are the same file.\n\n");
        EXPECT_EQ(tree(dir.path()), before);
        EXPECT_EQ(read_file(dir / "song.xm"), xm);
    }
}

// Links are followed as the system follows them, with its limits and its protections: a chain
// it refuses (41 links through a directory link `L -> .`) and another user's link in a sticky
// folder (under fs.protected_symlinks) are refused as a plain create-for-writing refuses them,
// not followed to the module; nothing is written.
TEST(Destination, LinksTheSystemDoesNotFollowAreRefused) {
    std::string chain;
    for (int i = 0; i < 40; ++i) chain += "L/";
    const bool protected_links = read_file("/proc/sys/fs/protected_symlinks") != Bytes{'0', '\n'};
    const Nobody nobody;
    const struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string link, to;
        bool sticky = false;  // the link is nobody's, in a folder 1777 of root's
    } cases[] = {
        {"a chain too long to the module", {"song.xm", "out.ntk"}, "out.ntk", chain + "song.xm"},
        {"a chain too long to a new file", {"song.xm", "out.ntk"}, "out.ntk", chain + "new.ntk"},
        {"another user's link in a sticky folder",
         {"song.xm", "t/out.ntk"},
         "t/out.ntk",
         "../song.xm",
         true},
    };
    const Bytes xm = small_module();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.sticky && (!protected_links || ::geteuid() != 0 || !nobody.found)) {
            std::cout << "[ SKIPPED  ] " << c.what
                      << ": needs fs.protected_symlinks=1, root and a user nobody\n";
            continue;
        }
        TempDir dir;
        write_file(dir / "song.xm", xm);
        fs::create_symlink(".", dir / "L");
        fs::create_directory(dir / "t");
        ASSERT_EQ(::chmod((dir / "t").c_str(), 01777), 0);
        fs::create_symlink(c.to, dir / c.link);
        if (c.sticky) {
            ASSERT_EQ(::lchown((dir / c.link).c_str(), nobody.uid, nobody.gid), 0);
        }
        const auto before = tree(dir.path());
        const RunResult r = run_velmar(c.args, dir.path());
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.ends_with("\n\nCouldn't open the destinationfile.\n\n")) << r.out;
        EXPECT_EQ(tree(dir.path()), before);
        EXPECT_EQ(read_file(dir / "song.xm"), xm);
    }
}

// A second process swaps a name of the run between a plain file and a link to the module (or
// the destination's folder between one that holds a plain file and one whose file of that name
// is a link to the module), atomically and as fast as it can, while the run looks at it:
// whatever moment each look falls on, the module is never written. (The run may write the song,
// refuse it as the module, or find the name changed under it; all are fine.) 50 runs for each
// name, each with the swap going on.
TEST(Races, SwappedNamesNeverReplaceTheModule) {
    const struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string swapped;  // swapped with "other", the link to the module's side
        bool folders = false;
    } cases[] = {
        {"the song's name", {"song.xm", "out.ntk"}, "out.ntk"},
        {"the report's name", {"--report-json", "r.json", "song.xm"}, "r.json"},
        {"the song's folder", {"song.xm", "d/out.ntk"}, "d", true},
    };
    const Bytes xm = small_module();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "song.xm", xm);
        for (int run = 0; run < 50; ++run) {
            SCOPED_TRACE(run);
            fs::remove_all(dir / c.swapped);
            fs::remove_all(dir / "other");
            if (c.folders) {
                fs::create_directory(dir / c.swapped);
                fs::create_directory(dir / "other");
                write_file(dir / c.swapped / "out.ntk", {'o', 'l', 'd'});
                fs::create_symlink("../song.xm", dir / "other" / "out.ntk");
            } else {
                write_file(dir / c.swapped, {'o', 'l', 'd'});
                fs::create_symlink("song.xm", dir / "other");
            }
            const std::string a = (dir / c.swapped).string(), b = (dir / "other").string();
            const pid_t swapper = ::fork();
            ASSERT_GE(swapper, 0);
            if (swapper == 0) {
                ::execl(SWAP_NAMES_BINARY, SWAP_NAMES_BINARY, a.c_str(), b.c_str(), nullptr);
                ::_exit(127);
            }
            const RunResult r = run_velmar(c.args, dir.path());
            ::kill(swapper, SIGKILL);
            wait_status(swapper);
            ASSERT_TRUE(r.exited) << "ended by signal " << r.status;
            if (read_file(dir / "song.xm") != xm) {
                ADD_FAILURE() << "the module was replaced\n" << r.out;
                break;  // on to the next name
            }
        }
    }
}

// The attacks with the tests' swap_names on the names a run writes in place or replaces,
// 200 runs each (300 for the exchange of the module with its song) with the swap going on:
// - a FIFO named as the song or the report, exchanged with another name of the module (a hard
//   link, or a symbolic link), while a reader opens both names in turn: the name judged a FIFO
//   may be the module by the time it is opened;
// - the module and an existing song, both plain files, exchanged while the run converts: the
//   name the song replaces may hold the module by the time the song takes it.
// Whatever moment each swap falls on, every file is kept: the module whole under one of its
// names, the FIFO a FIFO. (The run may write the song, or refuse the name changed under it.)
TEST(Races, SwappedFifosAndModulesKeepEveryFile) {
    // What "other" is: a hard link to the module, a symbolic link to it, or the module itself.
    enum class Other { hard_link, symbolic_link, module };
    const struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string swapped;  // a FIFO, or an old song, swapped with "other"
        bool fifo;
        Other other;
        int runs = 200;
    } cases[] = {
        {"the song's FIFO, a hard link", {"song.xm", "out.ntk"}, "out.ntk", true, Other::hard_link},
        {"the song's FIFO, a link", {"song.xm", "out.ntk"}, "out.ntk", true, Other::symbolic_link},
        {"the report's FIFO, a hard link",
         {"--report-json", "r.json", "song.xm"},
         "r.json",
         true,
         Other::hard_link},
        {"a batch's song's FIFO, a hard link",
         {"--each", "song.xm"},
         "song.ntk",
         true,
         Other::hard_link},
        {"a batch's report's FIFO, a hard link",
         {"--report-json", "r.json", "--each", "song.xm"},
         "r.json",
         true,
         Other::hard_link},
        {"the kept module's FIFO, a hard link",
         {"--kept-xm", "k.xm", "song.xm"},
         "k.xm",
         true,
         Other::hard_link},
        {"the module and its song", {"song.xm"}, "song.ntk", false, Other::module, 300},
        {"the module and its kept module",
         {"--kept-xm", "k.xm", "song.xm"},
         "k.xm",
         false,
         Other::module},
        {"the song and a hard link", {"song.xm"}, "song.ntk", false, Other::hard_link},
    };
    const Bytes xm = small_module();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path swapped = dir / c.swapped;
        const fs::path other = c.other == Other::module ? dir / "song.xm" : dir / "other";
        int lost = 0;
        for (int run = 0; run < c.runs; ++run) {
            for (const fs::path& p : {dir / "song.xm", swapped, other, dir / "song.ntk"})
                fs::remove(p);
            write_file(dir / "song.xm", xm);
            pid_t reader = -1;
            if (c.other == Other::hard_link) fs::create_hard_link(dir / "song.xm", other);
            if (c.other == Other::symbolic_link) fs::create_symlink("song.xm", other);
            if (!c.fifo) {
                write_file(swapped, {'o', 'l', 'd'});
            } else {
                ASSERT_EQ(::mkfifo(swapped.c_str(), 0644), 0);
                reader = read_names_forever(swapped, other);
            }
            const pid_t swapper = swap_names_forever(swapped, other);
            const RunResult r = run_velmar(c.args, dir.path(), [] { ::alarm(20); });
            end_process(swapper);
            if (reader > 0) end_process(reader);
            ASSERT_TRUE(r.exited) << "ended by signal " << r.status << "\n" << r.out;
            // The module, under whichever of its names it has now, with both its names where it
            // has a hard link; the FIFO.
            bool kept = false;
            for (const fs::path& name : {dir / "song.xm", swapped, other})
                kept = kept ||
                       (fs::is_regular_file(fs::symlink_status(name)) && read_file(name) == xm &&
                        (c.other != Other::hard_link || fs::hard_link_count(name) == 2));
            if (c.fifo) kept = kept && (S_ISFIFO(mode_of(swapped)) || S_ISFIFO(mode_of(other)));
            if (!kept && ++lost == 1)
                ADD_FAILURE() << "a file was lost in run " << run << "\n" << r.out;
        }
        EXPECT_EQ(lost, 0) << "of " << c.runs << " runs";
    }
}

// A destination path of 4,089 bytes (each name within the limit, the whole within PATH_MAX, as
// cp writes it) is written: no longer name is ever formed from it, since the files are made
// relative to the directory.
TEST(Destination, PathJustUnderTheLimit) {
    TempDir dir;
    write_file(dir / "song.xm", small_module());
    std::vector<std::string> parts(20, std::string(200, 'p'));
    parts.push_back(std::string(63, 'q'));
    std::string relative;
    int at = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY);
    for (const auto& part : parts) {
        ASSERT_EQ(::mkdirat(at, part.c_str(), 0755), 0);
        const int next = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY);
        ::close(at);
        at = next;
        relative += part + "/";
    }
    relative += "a.ntk";
    ASSERT_EQ(relative.size(), 4089u);

    const RunResult r = run_velmar({"song.xm", relative}, dir.path());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
    const int song = ::openat(at, "a.ntk", O_RDONLY);
    ::close(at);
    ASSERT_GE(song, 0) << "no song file";
    struct stat st {};
    ::fstat(song, &st);
    ::close(song);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), converted(small_module()).size());
    // Too deep for a path-based removal: the shell's rm works through descriptors.
    ASSERT_EQ(std::system(("rm -rf '" + (dir / parts[0]).string() + "'").c_str()), 0);
}

// A destination that the user may not replace is refused where the destination is created
// (after the header checks, before the module report), not after the whole conversion, and left
// untouched. This needs an ordinary user: root writes any file and replaces any other user's, so
// a root test runs the converter as nobody.
TEST(Destination, NotReplaceableIsRefusedWhereCreated) {
    const struct Case {
        const char* what;
        mode_t dir_mode;
        bool dir_of_user;  // the directory belongs to the user who runs the converter
        mode_t file_mode;
        bool file_of_user;  // the song file belongs to that user
    } cases[] = {
        {"own write-protected file", 0755, true, 0444, true},
        // The user may write the file, but only its owner may replace it in a sticky folder.
        {"another user's file in a sticky folder", 01777, false, 0666, false},
    };
    const Nobody nobody;
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        ASSERT_TRUE(nobody.found) << "no user nobody to drop root to";
    }
    PublicBinary binary;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!as_root && !c.file_of_user) {
            std::cout << "[ SKIPPED  ] " << c.what << ": needs root, to make another user's file\n";
            continue;
        }
        TempDir dir;
        const auto give = [&](const fs::path& p, bool to_user) {
            if (as_root && to_user) {
                ASSERT_EQ(::chown(p.c_str(), nobody.uid, nobody.gid), 0);
            }
        };
        write_file(dir / "song.xm", small_module());
        ASSERT_EQ(::chmod((dir / "song.xm").c_str(), 0644), 0);
        const Bytes old = {'k', 'e', 'e', 'p'};
        write_file(dir / "out.ntk", old);
        ASSERT_EQ(::chmod((dir / "out.ntk").c_str(), c.file_mode), 0);
        give(dir / "out.ntk", c.file_of_user);
        ASSERT_EQ(::chmod(dir.path().c_str(), c.dir_mode), 0);
        give(dir.path(), c.dir_of_user);

        const RunResult r =
            run_velmar({"song.xm", "out.ntk"}, dir.path(),
                       as_root ? nobody.become() : std::function<void()>{}, binary.path);
        ASSERT_TRUE(r.exited);
        ASSERT_NE(r.status, 125) << "could not become nobody";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, expected_banner("song.XM", "out.NTK") +
                             "\n\nCouldn't open the destinationfile.\n\n");
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out.ntk", "song.xm"}));
        EXPECT_EQ(read_file(dir / "out.ntk"), old);
        EXPECT_EQ(mode_of(dir / "out.ntk") & 07777, c.file_mode);
    }
}

// An existing destination keeps its permission bits whatever the umask, and (where the process
// may set them, as root) its owner and group; a new one gets 0666 less the umask.
TEST(Destination, PermissionBitsAndOwnerAreKept) {
    const struct Case {
        const char* what;
        bool exists;
        mode_t mode;  // of the existing file
        mode_t umask;
        bool other_owner;  // owned by nobody (root only)
        mode_t expected;
    } cases[] = {
        {"private file", true, 0600, 022, false, 0600},
        {"group-readable under a strict umask", true, 0640, 077, false, 0640},
        {"executable bits", true, 0755, 022, false, 0755},
        {"another user's file", true, 0640, 022, true, 0640},
        {"new file", false, 0, 022, false, 0644},
        {"new file under a strict umask", false, 0, 077, false, 0600},
    };
    const Nobody nobody;
    const Bytes xm = small_module();
    const Bytes song = converted(xm);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.other_owner && (::geteuid() != 0 || !nobody.found)) {
            std::cout << "[ SKIPPED  ] " << c.what << ": needs root and a user nobody\n";
            continue;
        }
        TempDir dir;
        write_file(dir / "song.xm", xm);
        if (c.exists) {
            write_file(dir / "out.ntk", {'o', 'l', 'd'});
            ASSERT_EQ(::chmod((dir / "out.ntk").c_str(), c.mode), 0);
            if (c.other_owner) {
                ASSERT_EQ(::chown((dir / "out.ntk").c_str(), nobody.uid, nobody.gid), 0);
            }
        }
        struct stat before {};
        ::stat((dir / "out.ntk").c_str(), &before);
        const mode_t mask = c.umask;
        const RunResult r =
            run_velmar({"song.xm", "out.ntk"}, dir.path(), [mask] { ::umask(mask); });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0) << r.out;
        struct stat after {};
        ASSERT_EQ(::stat((dir / "out.ntk").c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, c.expected);
        if (c.exists) {
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
        }
        EXPECT_EQ(read_file(dir / "out.ntk"), song);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out.ntk", "song.xm"}));
    }
}

// Reads a FIFO on a thread for as long as the writer may come, and everything it wrote.
class FifoReader {
public:
    explicit FifoReader(const fs::path& fifo)
        : fd_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("cannot open the FIFO");
        thread_ = std::thread([this] {
            for (;;) {
                const bool last = done_.load();  // read once more after the writer is gone
                char buf[65536];
                ssize_t got;
                while ((got = ::read(fd_, buf, sizeof buf)) > 0)
                    bytes_.insert(bytes_.end(), buf, buf + got);
                if (last) return;
                ::usleep(1000);
            }
        });
    }
    ~FifoReader() {
        finish();
        ::close(fd_);
    }
    // Once the writing process has ended: everything it wrote.
    const Bytes& finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return bytes_;
    }

private:
    int fd_;
    std::atomic<bool> done_{false};
    Bytes bytes_;
    std::thread thread_;
};

// A destination that is neither a regular file nor a directory is written in place, as a plain
// create-for-writing would: a FIFO receives the song and stays a FIFO. A run that fails part-way
// stops writing, prints its message and ends with status 1; nothing is left beside it.
TEST(Destination, FifoIsWrittenInPlace) {
    const Bytes xm = small_module();
    Bytes cut = xm;
    cut.resize(336 + 9 + 2);  // ends inside the first pattern
    const struct Case {
        const char* what;
        Bytes module;
        int status;
        std::string tail;  // how the transcript ends
        Bytes received;
    } cases[] = {
        {"whole song", xm, 0, success_tail, converted(xm)},
        {"source cut short", cut, 1, "\n\nSourcefile is truncated.\n\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "song.xm", c.module);
        ASSERT_EQ(::mkfifo((dir / "out.ntk").c_str(), 0644), 0);
        FifoReader reader(dir / "out.ntk");
        const RunResult r = run_velmar({"song.xm", "out.ntk"}, dir.path(), [] { ::alarm(20); });
        const Bytes& received = reader.finish();
        ASSERT_TRUE(r.exited) << "ended by signal " << r.status;
        EXPECT_EQ(r.status, c.status);
        ASSERT_GE(r.out.size(), c.tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail);
        EXPECT_TRUE(S_ISFIFO(mode_of(dir / "out.ntk")));
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out.ntk", "song.xm"}));
        if (c.status == 0) {
            EXPECT_EQ(received, c.received);
        } else {
            // What had been written when the source ran out: the song header, no more.
            EXPECT_EQ(received.size(), 287u);
        }
    }
}

// ---- the report file ----

const std::string report_failed = "\n\nCouldn't write the reportfile.\n\n";

// A FIFO named as the report receives the JSON in place, as the song's FIFO does.
TEST(Report, FifoIsWrittenInPlace) {
    TempDir dir;
    write_file(dir / "song.xm", small_module());
    ASSERT_EQ(::mkfifo((dir / "r.json").c_str(), 0644), 0);
    FifoReader reader(dir / "r.json");
    const RunResult r =
        run_velmar({"--report-json", "r.json", "song.xm"}, dir.path(), [] { ::alarm(20); });
    const Bytes& received = reader.finish();
    ASSERT_TRUE(r.exited) << "ended by signal " << r.status;
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string json(received.begin(), received.end());
    EXPECT_TRUE(json.starts_with("{\"source\": \"song.xm\", \"destination\": \"song.ntk\""))
        << json;
    EXPECT_TRUE(S_ISFIFO(mode_of(dir / "r.json")));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"r.json", "song.ntk", "song.xm"}));
}

// A FIFO named as the kept module receives it in place, as the report's FIFO does: the bytes
// of a kept module written to a regular file.
TEST(Kept, FifoIsWrittenInPlace) {
    TempDir dir;
    write_file(dir / "song.xm", small_module());
    const RunResult file = run_velmar({"--kept-xm", "file.xm", "song.xm", "file.ntk"}, dir.path());
    ASSERT_EQ(file.status, 0) << file.out;
    ASSERT_EQ(::mkfifo((dir / "k.xm").c_str(), 0644), 0);
    FifoReader reader(dir / "k.xm");
    const RunResult r =
        run_velmar({"--kept-xm", "k.xm", "song.xm"}, dir.path(), [] { ::alarm(20); });
    const Bytes& received = reader.finish();
    ASSERT_TRUE(r.exited) << "ended by signal " << r.status;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(received, read_file(dir / "file.xm"));
    EXPECT_TRUE(S_ISFIFO(mode_of(dir / "k.xm")));
}

// On a file system that tells no case apart, a report named like the module or the song in
// other capitals is that very file: refused before the conversion, the module, a song that
// exists and one that does not exist yet alike. So it is where each spelling of a name has an
// inode number of its own (fusefat without use_ino), which no identity can tell: the names, in
// one folder, are compared without case.
TEST(Report, CaseInsensitiveFileSystem) {
    const Bytes xm = small_module();
    const Bytes old = {'o', 'l', 'd'};
    const struct Case {
        const char* what;
        std::vector<std::string> args;
        bool song_exists;
    } cases[] = {
        {"the module", {"--report-json", "SONG.XM", "Song.xm", "song.ntk"}, true},
        {"the existing song", {"--report-json", "SONG.NTK", "Song.xm", "song.ntk"}, true},
        {"the song not there yet", {"--report-json", "SONG.NTK", "Song.xm", "song.ntk"}, false},
        {"the derived song", {"--report-json", "SONG.NTK", "Song.xm"}, true},
    };
    for (const bool use_ino : {true, false}) {
        SCOPED_TRACE(use_ino ? "stable inode numbers" : "an inode number for each spelling");
        const FatMount fat(use_ino);
        if (!fat.why_not().empty()) GTEST_SKIP() << fat.why_not();
        int round = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // A fresh folder each time: fusefat still finds a removed file under other capitals.
            const fs::path dir = fat.path() / std::to_string(++round);
            fs::create_directory(dir);
            write_file(dir / "Song.xm", xm);
            const std::string song = c.args.size() == 4 ? "song.ntk" : "Song.ntk";
            if (c.song_exists) write_file(dir / song, old);
            const RunResult r = run_velmar(c.args, dir);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, expected_banner("Song.XM", c.args.size() == 4 ? "song.NTK" : song) +
                                 report_failed);
            EXPECT_EQ(read_file(dir / "Song.xm"), xm);
            std::vector<std::string> expected = {"Song.xm"};
            if (c.song_exists) {
                EXPECT_EQ(read_file(dir / song), old);
                expected.push_back(song);
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(entries(dir), expected);
        }
    }
}

// What a run with its descriptor 3 on `file` (opened with `flags`, removed once open if `gone`),
// or on a pipe to the test when `flags` is 0, wrote there.
struct ThroughDescriptor {
    RunResult run;
    std::string received;  // what the pipe, or the file from its first byte, holds afterwards
};
ThroughDescriptor run_with_descriptor_3(const std::vector<std::string>& args, const fs::path& dir,
                                        const fs::path& file, int flags, bool gone) {
    int fds[2] = {-1, -1};
    if (flags == 0 ? ::pipe(fds) != 0 : (fds[0] = fds[1] = ::open(file.c_str(), flags)) < 0)
        throw std::runtime_error("cannot open descriptor 3's file");
    if (gone) fs::remove(file);
    const int given = fds[1];
    ThroughDescriptor out{run_velmar(args, dir,
                                     [given] {
                                         if (::dup2(given, 3) < 0) ::_exit(124);
                                     }),
                          {}};
    if (flags == 0) ::close(fds[1]);
    char buf[65536];
    const auto read_at = [&](off_t at) {
        return flags == 0 ? ::read(fds[0], buf, sizeof buf) : ::pread(fds[0], buf, sizeof buf, at);
    };
    for (ssize_t got, at = 0; (got = read_at(at)) > 0; at += got)
        out.received.append(buf, static_cast<std::size_t>(got));
    ::close(fds[0]);
    return out;
}

// A name of one of the run's descriptors as the report (a log opened by the shell, a shell's
// `>(cat)`, a pipe, a file removed since it was opened) is written through that descriptor's
// file, as standard output is: appended to a regular file, into a pipe; never replaced by a new
// file, and no file is made under the text of its link. One that is the module is refused.
TEST(Report, DescriptorNamesAreWrittenInPlace) {
    TempDir dir;
    write_file(dir / "song.xm", small_module());
    ASSERT_EQ(run_velmar({"--report-json", "plain.json", "song.xm"}, dir.path()).status, 0);
    const Bytes json_bytes = read_file(dir / "plain.json");
    const std::string json(json_bytes.begin(), json_bytes.end()), earlier = "log\n";
    fs::remove(dir / "plain.json");
    const struct Case {
        const char* what;
        const char* name;
        int flags;  // how descriptor 3 is opened on my.log (0: a pipe to the test)
        bool gone;  // my.log removed once it is open
        std::string received;
    } cases[] = {
        {"/dev/fd/3 appended to a log", "/dev/fd/3", O_RDWR | O_APPEND, false, earlier + json},
        {"/proc/self/fd/3 appended to a log", "/proc/self/fd/3", O_RDWR | O_APPEND, false,
         earlier + json},
        {"a log opened without appending", "/dev/fd/3", O_RDWR, false, earlier + json},
        {"a file removed since", "/dev/fd/3", O_RDWR | O_APPEND, true, earlier + json},
        {"a pipe, as >(cat) gives", "/dev/fd/3", 0, false, json},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "my.log", Bytes(earlier.begin(), earlier.end()));
        const ThroughDescriptor r = run_with_descriptor_3(
            {"--report-json", c.name, "song.xm"}, dir.path(), dir / "my.log", c.flags, c.gone);
        ASSERT_TRUE(r.run.exited);
        EXPECT_EQ(r.run.status, 0) << r.run.out;
        EXPECT_EQ(r.received, c.received);
        std::vector<std::string> names = {"song.ntk", "song.xm"};
        if (!c.gone) names.insert(names.begin(), "my.log");
        EXPECT_EQ(dir.entries(), names);
        fs::remove(dir / "song.ntk");
        fs::remove(dir / "my.log");
    }
    // The shell's own process substitution, as typed.
    const std::string shell = "cd '" + dir.path().string() +
                              "' && bash -c '\"$0\" --report-json "
                              ">(cat >piped.json) song.xm >/dev/null; s=$?; wait $!; exit $s' " +
                              VELMAR_BINARY;
    EXPECT_EQ(std::system(shell.c_str()), 0);
    EXPECT_EQ(read_file(dir / "piped.json"), json_bytes);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"piped.json", "song.ntk", "song.xm"}));
    fs::remove(dir / "piped.json");
    fs::remove(dir / "song.ntk");

    const Bytes module = read_file(dir / "song.xm");
    const ThroughDescriptor r = run_with_descriptor_3({"--report-json", "/dev/fd/3", "song.xm"},
                                                      dir.path(), dir / "song.xm", O_RDWR, false);
    EXPECT_EQ(r.run.status, 1);
    EXPECT_TRUE(r.run.out.ends_with(report_failed)) << r.run.out;
    EXPECT_EQ(read_file(dir / "song.xm"), module);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"song.xm"});
}

// A character device (here a copy of /dev/null) is opened and written, not replaced.
TEST(Destination, CharacterDeviceIsWrittenInPlace) {
    TempDir dir;
    write_file(dir / "song.xm", small_module());
    if (::mknod((dir / "out.ntk").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    const int probe = ::open((dir / "out.ntk").c_str(), O_WRONLY);
    if (probe < 0) GTEST_SKIP() << "device nodes do not open here (nodev?)";
    ::close(probe);
    const RunResult r = run_velmar({"song.xm", "out.ntk"}, dir.path());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(S_ISCHR(mode_of(dir / "out.ntk")));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out.ntk", "song.xm"}));
}

// A derived name one character longer than the file system allows (a 255-character source name
// gives a 256-character destination name) is refused where the destination is created, before
// any pattern is converted, and nothing is left behind.
TEST(Destination, NameTooLongIsRefusedBeforeConverting) {
    TempDir dir;
    const std::string stem(252, 'b');
    write_file(dir / (stem + ".xm"), small_module());
    const RunResult r = run_velmar({stem + ".xm"}, dir.path());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, expected_banner(stem + ".XM", stem + ".ntk") +
                         "\n\nCouldn't open the destinationfile.\n\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{stem + ".xm"});
}

// Disk space is claimed for what the conversion announces, from the file's first byte on and
// before the writes reach it, and no further: a finished file has nothing to give back.
TEST(Destination, ClaimsWhatIsAnnouncedFromTheFirstByte) {
    TempDir dir;
    {
        const int probe = ::open((dir / "probe").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(probe, 0);
        const bool supported = ::fallocate(probe, FALLOC_FL_KEEP_SIZE, 0, 4096) == 0;
        ::close(probe);
        fs::remove(dir / "probe");
        if (!supported) GTEST_SKIP() << "this file system claims no space ahead";
    }
    const auto allocated = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
    };
    constexpr std::uint64_t slack = 64 * 1024;  // the file system's own records
    constexpr std::uint64_t first = 5 << 20, second = 3 << 20;

    FileDestination destination((dir / "out.ntk").string());
    destination.named_temp_only = true;  // so that the file can be looked at while it is written
    ByteSink& sink = destination.create();
    sink.expect_more(first);
    const Bytes head(287, 7);
    sink.write(head.data(), head.size());
    ASSERT_EQ(dir.entries().size(), 1u);
    const fs::path temp = dir / dir.entries()[0];
    EXPECT_GE(allocated(temp), first);
    EXPECT_LE(allocated(temp), first + slack);

    sink.expect_more(second);  // a further section, once it is known
    const Bytes rest(first + second - head.size(), 9);
    sink.write(rest.data(), rest.size());
    EXPECT_GE(allocated(temp), first + second);
    EXPECT_LE(allocated(temp), first + second + slack);
    destination.commit();
    EXPECT_EQ(fs::file_size(dir / "out.ntk"), first + second);
    EXPECT_LE(allocated(dir / "out.ntk"), first + second + slack);
}

}  // namespace
}  // namespace velmar::test
