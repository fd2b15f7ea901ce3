#include "lib/task_context.h"

namespace quill {

SharedText share_text(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

} // namespace quill
