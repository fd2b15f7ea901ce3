/*
 * Opens regular files for reading and stamps them with size, times and inode. Stamping by
 * descriptor and by path goes through one helper, so the two results can be compared. A negative
 * descriptor marks an empty handle.
 */
#include "audio/audio_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::audio {

namespace {

int64_t nanoseconds(const struct timespec& time) {
    // Widened before multiplying so a 32-bit tv_sec cannot overflow; 2 s and 5 ns give 2000000005.
    return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<int64_t>(time.tv_nsec);
}

FileStamp stamp_of(const struct stat& st) {
#ifdef __APPLE__
    const auto& mtime = st.st_mtimespec;
    const auto& ctime = st.st_ctimespec;
#else
    const auto& mtime = st.st_mtim;
    const auto& ctime = st.st_ctim;
#endif
    return FileStamp{static_cast<uint64_t>(st.st_size), nanoseconds(mtime), nanoseconds(ctime),
                     static_cast<uint64_t>(st.st_ino)};
}

} // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        // Emptying `other` leaves one owner, so the descriptor is closed only once.
        fd_ = other.release();
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

int FileHandle::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

std::optional<OpenedFile> open_regular(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
    FileHandle handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!handle) return std::nullopt;
    struct stat st {};
    // Queries the descriptor, not the path, so the stamp describes the opened file even if the
    // path is replaced meanwhile.
    if (::fstat(handle.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    int flags = ::fcntl(handle.get(), F_GETFL);
    if (flags >= 0) ::fcntl(handle.get(), F_SETFL, flags & ~O_NONBLOCK);
    return OpenedFile{std::move(handle), stamp_of(st)};
}

std::optional<FileStamp> stamp_file(const std::filesystem::path& path) {
    struct stat st {};
    // Follows symbolic links, as open_regular does, but needs no read permission on the file.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return stamp_of(st);
}

} // namespace quill::audio
