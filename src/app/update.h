// Latest-version check state. The check itself (request, answer, result window, version bar)
// is not built yet; the frame loop already calls these entry points in their places.
#pragma once

namespace quill {

struct Update {};

} // namespace quill
