#include "platform/macos/cocoa_only.h"

#import <AppKit/AppKit.h>
#import <UniformTypeIdentifiers/UniformTypeIdentifiers.h>

namespace quill::platform::cocoa {

void allow_extensions(NSSavePanel* panel, const std::vector<std::string>& extensions) {
    NSMutableArray<UTType*>* types = [NSMutableArray array];
    for (const auto& ext : extensions) {
        UTType* type = [UTType typeWithFilenameExtension:@(ext.c_str())];
        if (type) [types addObject:type];
    }
    if (types.count > 0) panel.allowedContentTypes = types;
}

bool trash_item(NSURL* url, std::string& error) {
    NSError* failure = nil;
    if ([NSFileManager.defaultManager trashItemAtURL:url resultingItemURL:nil error:&failure]) return true;
    const char* message = failure ? failure.localizedDescription.UTF8String : nullptr;
    error = message ? message : "unknown error";
    return false;
}

} // namespace quill::platform::cocoa
