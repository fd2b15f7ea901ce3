#include "platform/folders.h"

#import <Foundation/Foundation.h>

#include <cstdlib>

namespace quill::platform {

std::optional<std::filesystem::path> home_folder() {
    @autoreleasepool {
        NSString* home = NSHomeDirectory();
        if (home.length == 0) return std::nullopt;
        return std::filesystem::path(home.fileSystemRepresentation);
    }
}

std::filesystem::path data_folder() {
    if (const char* dir = std::getenv("QUILLMATE_DATA_DIR"); dir && *dir) return dir;
    @autoreleasepool {
        NSArray<NSString*>* folders =
            NSSearchPathForDirectoriesInDomains(NSApplicationSupportDirectory, NSUserDomainMask, YES);
        if (folders.count > 0)
            return std::filesystem::path(folders.firstObject.fileSystemRepresentation) / "Quillmate";
    }
    if (auto home = home_folder()) return *home / "Library" / "Application Support" / "Quillmate";
    return std::filesystem::current_path() / ".quillmate";
}

} // namespace quill::platform
