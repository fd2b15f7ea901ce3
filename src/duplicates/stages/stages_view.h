// The views' stage table: each stage's `render_stage(X&, const Database*)`, drawn in StageId order
// by walking StagePanels (stages.h).
#pragma once

#include "duplicates/stages/basic_view.h"
#include "duplicates/stages/compare_view.h"
#include "duplicates/stages/deep_view.h"
#include "duplicates/stages/similar_view.h"
#include "duplicates/stages/tags_view.h"
#include "duplicates/stages/waves_view.h"
