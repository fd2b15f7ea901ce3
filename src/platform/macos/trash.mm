#include "platform/trash.h"

#include "platform/macos/cocoa_only.h"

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
        for (const auto& path : paths) {
            NSString* text = [NSString stringWithUTF8String:path.c_str()];
            NSURL* url = text ? [NSURL fileURLWithPath:text] : nil;
            std::string error = "not a valid path";
            if (!url || !cocoa::trash_item(url, error)) refused.push_back({path, error});
        }
    }
    return refused;
}

} // namespace quill::platform
