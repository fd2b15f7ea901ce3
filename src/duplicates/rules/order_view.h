// Drawing of the preservation-rule editor (quill_views).
#pragma once

#include "duplicates/rules/order.h"
#include "lib/database.h"

namespace quill {

// Draws the rule editor and applies its clicks; `database` (null: none open) offers the columns
// of new rules. The caller holds the order's write lock for the whole call.
void render_order_panel(OrderPanel& panel, const Database* database);

} // namespace quill
