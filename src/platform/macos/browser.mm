#include "platform/browser_launch.h"

#import <AppKit/AppKit.h>

#include <cstdio>

namespace quill::platform::detail {

bool launch_default_browser(const std::string& url) {
    @autoreleasepool {
        NSURL* address = [NSURL URLWithString:@(url.c_str())];
        if (address && [NSWorkspace.sharedWorkspace openURL:address]) return true;
    }
    std::fprintf(stderr, "Failed to open address: %s\n", url.c_str());
    return false;
}

} // namespace quill::platform::detail
