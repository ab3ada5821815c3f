// The command line's file layer: the source and the destination on the disk.
#include "files.hpp"
#include "run.hpp"

namespace velmar {

namespace {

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
};

}  // namespace

void run(int argc, const char* const* argv, Console& console) {
    DiskFiles files;
    run(argc, argv, console, files);
}

}  // namespace velmar
