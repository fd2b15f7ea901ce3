// NSOpenPanel and NSSavePanel must run on the main thread; the calling task waits for them without
// blocking the interface, since the main thread keeps running its event loop while the panel is up.
#include "platform/file_dialog.h"

#include "platform/macos/cocoa_only.h"

#import <AppKit/AppKit.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace quill::platform {

namespace {

std::mutex g_test_mutex;
FileDialogFn g_test_dialog;

struct Outcome {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<std::string> path;
    NSSavePanel* panel = nil; // an NSOpenPanel when opening
};

} // namespace

std::optional<std::string> pick_file(const FileDialogRequest& request, std::stop_token stop) {
    FileDialogFn test_dialog;
    {
        std::lock_guard lock(g_test_mutex);
        test_dialog = g_test_dialog;
    }
    if (test_dialog) return test_dialog(request);

    auto outcome = std::make_shared<Outcome>();
    FileDialogRequest copy = request;
    dispatch_async(dispatch_get_main_queue(), ^{
      @autoreleasepool {
          NSSavePanel* panel = nil;
          if (copy.save) {
              panel = [NSSavePanel savePanel];
              if (!copy.file_name.empty()) panel.nameFieldStringValue = @(copy.file_name.c_str());
          } else {
              NSOpenPanel* open = [NSOpenPanel openPanel];
              open.canChooseFiles = YES;
              open.canChooseDirectories = NO;
              open.allowsMultipleSelection = NO;
              panel = open;
          }
          cocoa::allow_extensions(panel, copy.extensions);
          if (copy.start_folder)
              panel.directoryURL = [NSURL fileURLWithPath:@(copy.start_folder->c_str()) isDirectory:YES];
          {
              std::lock_guard lock(outcome->mutex);
              outcome->panel = panel;
          }
          NSModalResponse response = [panel runModal];
          std::lock_guard lock(outcome->mutex);
          if (response == NSModalResponseOK && panel.URL)
              outcome->path = std::string(panel.URL.path.fileSystemRepresentation);
          outcome->panel = nil;
          outcome->done = true;
          outcome->done_cv.notify_all();
      }
    });

    std::unique_lock lock(outcome->mutex);
    while (!outcome->done) {
        if (stop.stop_requested()) {
            NSSavePanel* panel = outcome->panel;
            if (panel) dispatch_async(dispatch_get_main_queue(), ^{ [panel cancel:nil]; });
            return std::nullopt;
        }
        outcome->done_cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    return outcome->path;
}

void set_file_dialog_for_tests(FileDialogFn fn) {
    std::lock_guard lock(g_test_mutex);
    g_test_dialog = std::move(fn);
}

} // namespace quill::platform
