#include "platform/trash.h"

#import <Foundation/Foundation.h>

#include <mutex>

namespace quill::platform {

namespace {

std::mutex g_override_mutex;
TrashFn g_override; // guarded by g_override_mutex: tests set it while removal tasks may read it

} // namespace

void set_trash_for_tests(TrashFn fn) {
    std::lock_guard lock(g_override_mutex);
    g_override = std::move(fn);
}

std::vector<TrashFailure> move_to_trash(const std::vector<std::string>& paths) {
    TrashFn replacement;
    {
        std::lock_guard lock(g_override_mutex);
        replacement = g_override;
    }
    if (replacement) return replacement(paths);

    std::vector<TrashFailure> refused;
    @autoreleasepool {
        NSFileManager* manager = [NSFileManager defaultManager];
        for (const auto& path : paths) {
            NSString* text = [NSString stringWithUTF8String:path.c_str()];
            NSURL* url = text ? [NSURL fileURLWithPath:text] : nil;
            NSError* error = nil;
            if (!url || ![manager trashItemAtURL:url resultingItemURL:nil error:&error]) {
                const char* message = error ? error.localizedDescription.UTF8String : "not a valid path";
                refused.push_back({path, message ? message : "unknown error"});
            }
        }
    }
    return refused;
}

} // namespace quill::platform
