// Settings that come from the environment rather than the settings record.
#pragma once

#include <string>

namespace quill {

// The product's website: $QUILLMATE_WEBSITE, default "https://quillmate.app".
std::string website_address();

} // namespace quill
