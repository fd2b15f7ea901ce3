#include "app/config.h"

#include <cstdlib>

namespace quill {

std::string website_address() {
    const char* env = std::getenv("QUILLMATE_WEBSITE");
    return env && *env ? env : "https://quillmate.app";
}

} // namespace quill
