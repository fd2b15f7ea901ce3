// The window shell: a GLFW window with an OpenGL 3.2 context, Dear ImGui on top, and the frame
// loop that drives App.
#pragma once

namespace quill::platform {
class Storage;
}

namespace quill::shell {

// Opens the main window, restores App and the shell's own settings from `storage`, runs frames
// until the window closes, then saves everything and flushes `storage`. Returns the exit status:
// 0 after a normal close, 1 when the icon cannot be decoded or the window cannot be created (the
// reason is written to standard error).
int run(platform::Storage& storage);

} // namespace quill::shell
