#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace quill::platform {

namespace {

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Makes the rename itself durable; without it a power cut can bring back the old file.
void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Creates a file no one else has beside `target` and names it in `temp`. Unlike mkstemp, whose
// files are 0600, it takes the mode of the file it will replace, else the mode any new file gets
// under the umask: an exported list is for others to read too.
int open_temp(const std::filesystem::path& folder, const std::filesystem::path& target, std::string& temp) {
    static std::atomic<unsigned> counter{0};
    struct stat existing {};
    const bool replaces = ::stat(target.c_str(), &existing) == 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = (folder / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                          std::to_string(counter++)))
                   .string();
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd >= 0 && replaces) ::fchmod(fd, existing.st_mode & 07777);
        return fd;
    }
    return -1;
}

} // namespace

void write_file_atomically(const std::filesystem::path& target, const std::string& text) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    // In the target's folder, so that rename() stays on one file system.
    std::string temp;
    int fd = open_temp(folder, target, temp);
    if (fd < 0) throw std::system_error(errno, std::generic_category());
    bool ok = write_all(fd, text) && ::fsync(fd) == 0;
    int saved_errno = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved_errno = errno;
    }
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        saved_errno = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        throw std::system_error(saved_errno, std::generic_category());
    }
    sync_folder(folder);
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

} // namespace quill::platform
