#include "duplicates/basic.h"

namespace quill {

SelectableList Basic::default_criteria() { return SelectableList{{}, {}, {"Channels", "Duration", "Filename"}}; }

void Basic::kestrel_default() {
    *this = Basic{};
    match_criteria.list = {"Filename"};
}

} // namespace quill
