// Duplicates: the duplicate-search pipeline's state (stages, removal, rules, records window).
#pragma once

#include "duplicates/basic.h"
#include "duplicates/compare.h"
#include "duplicates/deep.h"
#include "duplicates/order.h"
#include "duplicates/remove.h"
#include "duplicates/tags.h"
#include "duplicates/waveform.h"

#include <memory>
#include <string>

namespace quill {

struct RecordsWindow {
    std::string text;           // paths of the marked records, one per line
    bool visible = false;
    bool scroll_to_top = false; // scroll the list to its top in the next frame
};

struct Duplicates {
    Basic basic;
    Deep deep;
    Tags tags;
    Waveforms waves;
    Compare compare;
    Remove remove;
    std::shared_ptr<SharedOrder> order = std::make_shared<SharedOrder>();
    RecordsWindow records_window;

    // Stops every stage's task and the removal task.
    void abort_all();
    // Gives every stage and the removal a fresh Node; running tasks can no longer deliver.
    void clear_status();
    // The defaults, then the Kestrel choices of each stage and the Kestrel rule list.
    void reset_to_kestrel_defaults();

    template <typename F> void for_each_node(F&& f) {
        f(basic.node);
        f(deep.node);
        f(tags.node);
        f(waves.node);
        f(compare.node);
        f(remove.node);
    }
};

} // namespace quill
