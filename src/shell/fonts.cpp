#include "shell/fonts.h"

#include "lib/log.h"
#include "lib/text.h"
#include "ui/widgets_view.h"

#include <fontconfig/fontconfig.h>

#include <optional>
#include <string>

namespace quill::shell {

namespace {

constexpr float font_sizes[] = {13, 14, 16, 18, 20, 24};
constexpr float default_size = 14;

// Latin with its extensions and the general punctuation block (dashes, quotes, ellipsis): what
// the file names and descriptions of sound libraries mostly use; and the minus sign of the
// levels the review gives ("−3.0 dB"). More scripts would make the atlas several times
// larger at twelve face/size pairs.
constexpr ImWchar glyph_ranges[] = {0x0020, 0x024F, 0x2000, 0x206F, 0x20AC, 0x20AC,
                                    0x2122, 0x2122, 0x2212, 0x2212, 0};

bool readable_by_toolkit(const std::string& file) {
    const std::string lower = ascii_lower(file);
    return lower.ends_with(".ttf") || lower.ends_with(".otf");
}

// The file fontconfig picks for "DejaVu Sans" at `weight`; its nearest match when DejaVu is
// missing, as long as it is a TrueType or OpenType file the toolkit's rasteriser can read.
std::optional<std::string> find_face(FcConfig* config, int weight) {
    if (!config) return std::nullopt;
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("DejaVu Sans"));
    FcPatternAddInteger(pattern, FC_WEIGHT, weight);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    std::optional<std::string> file;
    FcChar8* path = nullptr;
    if (match && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path) {
        std::string candidate = reinterpret_cast<const char*>(path);
        if (readable_by_toolkit(candidate)) file = candidate;
    }
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    return file;
}

} // namespace

void load_fonts(ImGuiIO& io, float pixel_scale) {
    io.Fonts->Clear();
    // Loading the system's font list is the slow part of a lookup: once for both weights.
    FcConfig* fonts = FcInitLoadConfigAndFonts();
    std::optional<std::string> faces[2] = {find_face(fonts, FC_WEIGHT_REGULAR),
                                           find_face(fonts, FC_WEIGHT_BOLD)};
    if (fonts) FcConfigDestroy(fonts);
    ImFont* fallback = nullptr;
    ImFont* default_font = nullptr;
    for (int strong = 0; strong < 2; ++strong) {
        // Without a bold file the regular one stands in, so strong text still renders.
        const std::optional<std::string>& face = faces[strong] ? faces[strong] : faces[0];
        for (float points : font_sizes) {
            ImFont* font = nullptr;
            if (face) {
                ImFontConfig config;
                config.OversampleH = 2;
                config.OversampleV = 1;
                font =
                    io.Fonts->AddFontFromFileTTF(face->c_str(), points * pixel_scale, &config, glyph_ranges);
                if (!font) log::error("Failed to load font " + *face);
            }
            if (!font) {
                if (!fallback) {
                    ImFontConfig config;
                    config.SizePixels = 13 * pixel_scale;
                    fallback = io.Fonts->AddFontDefault(&config);
                }
                font = fallback;
            }
            ui::register_font(points, strong != 0, font);
            if (!strong && points == default_size) default_font = font;
        }
    }
    io.FontDefault = default_font;
    // Fonts rasterised at the framebuffer's pixel density are drawn at their point size.
    io.FontGlobalScale = 1.0f / pixel_scale;
}

} // namespace quill::shell
