#include "platform/browser_launch.h"

#include "lib/log.h"

#import <AppKit/AppKit.h>

namespace quill::platform::detail {

bool launch_default_browser(const std::string& url) {
    @autoreleasepool {
        NSURL* address = [NSURL URLWithString:@(url.c_str())];
        if (address && [NSWorkspace.sharedWorkspace openURL:address]) return true;
    }
    log::error("Failed to open address: " + url);
    return false;
}

} // namespace quill::platform::detail
