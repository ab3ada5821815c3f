// The command line's file layer: the source and the destination on the disk.
// Shared by every platform: the rules of what a run refuses are here, the system calls in the
// platform's file layer (files.hpp).
#include <utility>

#include "files.hpp"
#include "run.hpp"

namespace velmar {

namespace {

// Whether two names lead to one file: the same file where both exist, else the same name in the
// same directory.
bool same_file(const std::string& a, const std::string& b) {
    const auto id_a = file_id(a), id_b = file_id(b);
    if (id_a && id_b) return *id_a == *id_b;
    const auto split = [](const std::string& p) {
        const std::size_t slash = p.rfind('/');
        if (slash == std::string::npos) return std::pair<std::string, std::string>(".", p);
        return std::pair<std::string, std::string>(p.substr(0, slash + 1), p.substr(slash + 1));
    };
    const auto [dir_a, name_a] = split(a);
    const auto [dir_b, name_b] = split(b);
    if (name_a != name_b) return false;
    const auto dir_id_a = file_id(dir_a), dir_id_b = file_id(dir_b);
    return dir_id_a && dir_id_b && *dir_id_a == *dir_id_b;
}

class DiskDestination final : public RunDestination {
public:
    explicit DiskDestination(std::string path) : file_(std::move(path)) {}
    ByteSink& create() override { return file_.create(); }
    void commit() override { file_.commit(); }

private:
    FileDestination file_;
};

class DiskFiles final : public RunFiles {
public:
    // The file as typed, or else as the banner shows it (ending upper-cased).
    std::unique_ptr<ByteSource> open_source(const file_names& names) override {
        return std::make_unique<FileSource>(names.source_typed, names.source_shown);
    }
    std::unique_ptr<RunDestination> destination(const file_names& names) override {
        return std::make_unique<DiskDestination>(names.destination_path);
    }
    std::unique_ptr<RunDestination> report(const std::string& path) override {
        return std::make_unique<DiskDestination>(path);
    }
    bool names_run_file(const std::string& path, const file_names& names) override {
        // The source is opened under the upper-cased name only when the typed one is missing.
        const std::string& source =
            file_id(names.source_typed) ? names.source_typed : names.source_shown;
        return same_file(path, source) || same_file(path, names.destination_path);
    }
};

}  // namespace

void run(int argc, const char* const* argv, Console& console, Events& events) {
    DiskFiles files;
    run(argc, argv, console, events, files);
}

}  // namespace velmar
