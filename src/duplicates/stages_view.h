// The views' stage table: each stage's `render_stage(X&, const Database*)`, drawn in StageId order
// by walking StagePanels (stages.h).
#pragma once

#include "duplicates/basic_view.h"
#include "duplicates/compare_view.h"
#include "duplicates/deep_view.h"
#include "duplicates/tags_view.h"
#include "duplicates/waves_view.h"
