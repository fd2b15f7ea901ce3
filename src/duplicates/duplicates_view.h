// Drawing of the duplicate-search view and its stages' options.
#pragma once

#include "duplicates/duplicates.h"

namespace quill {

// The whole duplicate-search view; the app polls the pipeline before any view is drawn.
void render_duplicates(Duplicates& duplicates, const Database* database);

// The stage's status row: spinner and counts while working, then its status text, which a
// switched-off stage (`enabled` false) leaves blank.
void render_node(Node& node, bool enabled);

// Starts a row of a stage's options indented by 24 points.
void indent_row();

// The Basic stage's options.
void render_basic(Basic& basic, const Database* database);

} // namespace quill
