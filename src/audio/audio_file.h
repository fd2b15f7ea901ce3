// Opening an audio file for reading: regular files only, and what identifies one version of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quill::audio {

// Owns one open file descriptor.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor to a new owner.
    int release();

private:
    int fd_ = -1;
};

// Size, modification and change times, and inode: a file whose stamp is unchanged is taken as
// unchanged. The change time is there because no user can set it back: a file rewritten in place
// with its size and modification time restored still differs by it.
struct FileStamp {
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};

struct OpenedFile {
    FileHandle handle;
    FileStamp stamp;
};

// Opens `path` read-only when it names a regular file (following links). A directory, FIFO,
// socket or device gives nothing, as a missing file does, and opening never blocks on a FIFO.
std::optional<OpenedFile> open_regular(const std::filesystem::path& path);

// The stamp of the regular file at `path`; nothing for a missing or non-regular file.
std::optional<FileStamp> stamp_file(const std::filesystem::path& path);

} // namespace quill::audio
