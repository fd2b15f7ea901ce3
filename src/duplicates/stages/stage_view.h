// Drawing every stage's view shares: the status row under its options and the indent of its rows.
#pragma once

#include "duplicates/stages/node.h"

namespace quill {

// The stage's status row: spinner and counts while working, then its status text, which a
// switched-off stage (`enabled` false) leaves blank.
void render_node(Node& node, bool enabled);

// Starts a row of a stage's options indented by 24 points.
void indent_row();

// The node's status line; light red when it says why the node's task failed.
void render_status(const Node& node);

// How far the progress has come, 0 to 1; 0 while the total is unknown.
float progress_fraction(const Progress& p);

} // namespace quill
