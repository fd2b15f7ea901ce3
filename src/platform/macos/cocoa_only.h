// The calls of the macOS sources that only Apple's SDK has. GNUstep's headers check every other
// line of these files on Linux (packaging/macos/syntax_check.sh); they lack these, so they live
// here, one function each, and only a Mac compiles them.
#pragma once

#include <string>
#include <vector>

@class NSSavePanel;
@class NSURL;

namespace quill::platform::cocoa {

// Lets the panel pick only files with these extensions (without the dot); none known: any file.
void allow_extensions(NSSavePanel* panel, const std::vector<std::string>& extensions);

// Moves the item to the user's Trash; false with the system's reason in `error` when refused.
bool trash_item(NSURL* url, std::string& error);

} // namespace quill::platform::cocoa
