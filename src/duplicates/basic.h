// Basic stage: records that agree on the chosen metadata columns.
#pragma once

#include "duplicates/node.h"
#include "ui.h"

namespace quill {

struct Basic {
    SelectableList match_criteria = default_criteria(); // columns duplicates must agree on
    Node node;
    bool enabled = true;
    bool match_null = false; // false: records with a NULL or empty criteria value are left out

    static SelectableList default_criteria(); // "Channels", "Duration", "Filename"
    void kestrel_default();                   // the defaults with only "Filename" as criteria
};

} // namespace quill
