// Draws the window icon (740 x 740 RGBA) and writes it as PNG bytes inside a C++ header, or
// draws it at another size for the desktop's icon themes and the macOS bundle.
// Usage: make_icon OUTPUT_HEADER [OUTPUT_PNG]
//        make_icon --png PIXELS OUTPUT_PNG
//        make_icon --icns OUTPUT_ICNS
//
// The picture is built from signed distance fields, so every edge is anti-aliased without
// supersampling: a rounded square in an indigo gradient, a waveform across it, and a quill whose
// nib rests on the waveform's centre line.
#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int size = 740;
constexpr float pi = 3.14159265f;

struct Color {
    float r, g, b, a; // premultiplied, 0..1
};

Color rgb(int hex, float alpha = 1) {
    auto channel = [&](int shift) { return static_cast<float>((hex >> shift) & 255) / 255.f * alpha; };
    return {channel(16), channel(8), channel(0), alpha};
}

Color mix(Color a, Color b, float t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

// Porter-Duff "over" of `top` scaled by `coverage`.
void over(Color& dst, Color top, float coverage) {
    float k = std::clamp(coverage, 0.f, 1.f);
    float a = top.a * k;
    dst.r = top.r * k + dst.r * (1 - a);
    dst.g = top.g * k + dst.g * (1 - a);
    dst.b = top.b * k + dst.b * (1 - a);
    dst.a = a + dst.a * (1 - a);
}

// Coverage of a pixel by a shape whose signed distance (in pixels) is `d`.
float fill(float d) {
    return std::clamp(0.5f - d, 0.f, 1.f);
}

float rounded_box(float x, float y, float cx, float cy, float hw, float hh, float r) {
    float qx = std::fabs(x - cx) - hw + r;
    float qy = std::fabs(y - cy) - hh + r;
    float ox = std::max(qx, 0.f), oy = std::max(qy, 0.f);
    return std::hypot(ox, oy) + std::min(std::max(qx, qy), 0.f) - r;
}

float segment(float x, float y, float ax, float ay, float bx, float by) {
    float px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
    float t = std::clamp((px * dx + py * dy) / (dx * dx + dy * dy), 0.f, 1.f);
    return std::hypot(px - dx * t, py - dy * t);
}

// The quill lies along the axis from its nib (nx, ny) towards its top; u runs along the axis,
// v across it, both in pixels.
struct Quill {
    float nx = 262, ny = 470; // nib tip
    float angle = -0.86f;     // axis direction (radians, screen y down)
    float length = 470;       // nib tip to the top of the vane
    float vane_start = 120;   // where the feather begins
    float vane_width = 74;    // half width at the widest point

    void local(float x, float y, float& u, float& v) const {
        float dx = x - nx, dy = y - ny;
        float c = std::cos(angle), s = std::sin(angle);
        u = dx * c + dy * s;
        v = -dx * s + dy * c;
    }
    // Half width of the vane at u: a swelling curve, fuller towards the top like a real feather.
    float half_width(float u) const {
        float t = (u - vane_start) / (length - vane_start);
        if (t <= 0 || t >= 1) return 0;
        return vane_width * std::pow(std::sin(pi * std::pow(t, 0.75f)), 0.8f);
    }
    float vane(float x, float y) const {
        float u, v;
        local(x, y, u, v);
        float w = half_width(u);
        float d = std::fabs(v) - w;
        if (u < vane_start || u > length)
            d = std::max(d, std::min(std::fabs(u - vane_start), std::fabs(u - length)));
        // Two barb splits on the lower edge make it read as a feather, not a leaf.
        for (float cut : {0.42f, 0.66f}) {
            float cu = vane_start + cut * (length - vane_start);
            if (v > 0) {
                float along = (u - cu) - (v - w) * 0.6f;
                if (std::fabs(along) < 3.5f && v > w * 0.45f) d = std::max(d, 3.5f - std::fabs(along));
            }
        }
        return d;
    }
    float shaft(float x, float y) const {
        float c = std::cos(angle), s = std::sin(angle);
        return segment(x, y, nx + c * 40, ny + s * 40, nx + c * (length + 18), ny + s * (length + 18)) - 4.5f;
    }
    float nib(float x, float y) const {
        float u, v;
        local(x, y, u, v);
        if (u < 0) return std::hypot(u, v);
        float half = std::min(u, 60.f) * 0.23f;
        return std::max(std::fabs(v) - half, u - 62);
    }
};

// The picture at `pixels` x `pixels`: the shapes are laid out on a 740 grid and sampled once per
// pixel, with each edge's anti-aliasing widened to the pixel's size on that grid.
std::vector<unsigned char> draw(int pixels) {
    std::vector<unsigned char> rgba(static_cast<size_t>(pixels) * pixels * 4);
    const float k = static_cast<float>(size) / static_cast<float>(pixels);
    auto cover = [k](float d) { return fill(d / k); };
    const Quill quill;
    const float wave_y = 470;
    const float heights[] = {0.22f, 0.42f, 0.68f, 0.5f,  0.92f, 0.6f, 1.0f,
                             0.7f,  0.86f, 0.48f, 0.66f, 0.38f, 0.2f};
    for (int py = 0; py < pixels; ++py) {
        for (int px = 0; px < pixels; ++px) {
            float x = (static_cast<float>(px) + 0.5f) * k, y = (static_cast<float>(py) + 0.5f) * k;
            Color c{0, 0, 0, 0};

            float plate = rounded_box(x, y, 370, 370, 346, 346, 150);
            Color top = rgb(0x4A5BD0), bottom = rgb(0x1D2560);
            over(c, mix(top, bottom, y / size), cover(plate));
            // A faint highlight along the top edge gives the plate some depth.
            over(c, rgb(0xFFFFFF, 0.08f), cover(plate) * std::clamp((200 - y) / 200.f, 0.f, 1.f));

            for (int i = 0; i < 13; ++i) {
                float bx = 130 + static_cast<float>(i) * 40.f;
                float half = 16 + heights[i] * 120;
                float d = segment(x, y, bx, wave_y - half, bx, wave_y + half) - 11;
                over(c, rgb(0x7FE3E8, 0.85f), cover(d));
            }

            // Soft shadow of the quill, offset down and right.
            float shadow = quill.vane(x - 10, y - 14);
            over(c, rgb(0x0B0F2E, 0.35f), std::clamp(0.5f - shadow / 14, 0.f, 1.f) * cover(plate));

            over(c, rgb(0xF7F2E4), cover(quill.vane(x, y)));
            over(c, rgb(0xC9B995), cover(quill.shaft(x, y)));
            over(c, rgb(0x2A2C3C), cover(quill.nib(x, y)));

            unsigned char* out = &rgba[(static_cast<size_t>(py) * pixels + px) * 4];
            float a = c.a;
            out[0] = static_cast<unsigned char>(std::lround(a > 0 ? std::clamp(c.r / a, 0.f, 1.f) * 255 : 0));
            out[1] = static_cast<unsigned char>(std::lround(a > 0 ? std::clamp(c.g / a, 0.f, 1.f) * 255 : 0));
            out[2] = static_cast<unsigned char>(std::lround(a > 0 ? std::clamp(c.b / a, 0.f, 1.f) * 255 : 0));
            out[3] = static_cast<unsigned char>(std::lround(std::clamp(a, 0.f, 1.f) * 255));
        }
    }
    return rgba;
}

void append_bytes(void* context, void* data, int length) {
    auto* png = static_cast<std::vector<unsigned char>*>(context);
    auto* bytes = static_cast<unsigned char*>(data);
    png->insert(png->end(), bytes, bytes + length);
}

std::vector<unsigned char> png_of(int pixels) {
    std::vector<unsigned char> rgba = draw(pixels);
    std::vector<unsigned char> png;
    if (!stbi_write_png_to_func(append_bytes, &png, pixels, pixels, 4, rgba.data(), pixels * 4)) png.clear();
    return png;
}

// Written through a temporary name so that an interrupted build never leaves half a file.
bool write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) return false;
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

void append_u32_be(std::vector<unsigned char>& out, size_t value) {
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<unsigned char>((value >> shift) & 255));
}

// Apple's icon container: "icns", the total length, then one (type, length, PNG) entry per size;
// the types are those iconutil writes for an .iconset, so no Mac is needed to make it.
std::vector<unsigned char> icns() {
    struct Entry {
        const char* type;
        int pixels;
    };
    const Entry entries[] = {{"icp4", 16},  {"ic11", 32},  {"icp5", 32},  {"ic12", 64},  {"ic07", 128},
                             {"ic13", 256}, {"ic08", 256}, {"ic14", 512}, {"ic09", 512}, {"ic10", 1024}};
    std::vector<unsigned char> body;
    for (const Entry& entry : entries) {
        std::vector<unsigned char> png = png_of(entry.pixels);
        if (png.empty()) return {};
        body.insert(body.end(), entry.type, entry.type + 4);
        append_u32_be(body, png.size() + 8);
        body.insert(body.end(), png.begin(), png.end());
    }
    std::vector<unsigned char> file = {'i', 'c', 'n', 's'};
    append_u32_be(file, body.size() + 8);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

int write_or_fail(const std::string& path, const std::vector<unsigned char>& bytes) {
    if (bytes.empty()) {
        std::fprintf(stderr, "make_icon: PNG encoding failed\n");
        return 1;
    }
    if (!write_file(path, bytes)) {
        std::fprintf(stderr, "make_icon: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--png" && argc == 4) {
        const int pixels = std::atoi(argv[2]);
        if (pixels < 1 || pixels > 4096) {
            std::fprintf(stderr, "make_icon: %s is not a size from 1 to 4096\n", argv[2]);
            return 2;
        }
        return write_or_fail(argv[3], png_of(pixels));
    }
    if (first == "--icns" && argc == 3) return write_or_fail(argv[2], icns());
    if (argc < 2 || argc > 3 || first.starts_with("--")) {
        std::fprintf(stderr, "usage: make_icon OUTPUT_HEADER [OUTPUT_PNG]\n"
                             "       make_icon --png PIXELS OUTPUT_PNG\n"
                             "       make_icon --icns OUTPUT_ICNS\n");
        return 2;
    }
    std::vector<unsigned char> png = png_of(size);
    if (png.empty()) {
        std::fprintf(stderr, "make_icon: PNG encoding failed\n");
        return 1;
    }

    std::string header = "// Drawn by tools/make_icon.cpp at build time; do not edit.\n#pragma once\n\n"
                         "#include <cstddef>\n\nstatic const unsigned char quill_icon_png[] = {";
    for (size_t i = 0; i < png.size(); ++i) {
        header += (i % 20 == 0) ? "\n    " : " ";
        header += std::to_string(png[i]) + ",";
    }
    header += "\n};\nstatic const size_t quill_icon_png_size = sizeof quill_icon_png;\n";
    if (int status = write_or_fail(argv[1], std::vector<unsigned char>(header.begin(), header.end())))
        return status;
    return argc > 2 ? write_or_fail(argv[2], png) : 0;
}
