# macOS: Homebrew has neither Dear ImGui nor stb, so both are built from their sources at the
# versions Debian ships (Dear ImGui 1.86, stb of September 2022), into the target that pkg-config
# gives the Debian build: PkgConfig::IMGUI (the core, imgui_stdlib, the GLFW and OpenGL 3 backends,
# stb_image and stb_image_write). Included by the top CMakeLists.txt in place of pkg-config.
include(FetchContent)
FetchContent_Declare(imgui GIT_REPOSITORY https://github.com/ocornut/imgui.git GIT_TAG v1.86 GIT_SHALLOW TRUE)
FetchContent_Declare(stb GIT_REPOSITORY https://github.com/nothings/stb.git
  GIT_TAG 8b5f1f37b5b75829fc72d38e7b5d4bcbf8a26d55)
FetchContent_MakeAvailable(imgui stb)

set(_stb_implementation ${CMAKE_BINARY_DIR}/generated/stb_implementation.c)
file(CONFIGURE OUTPUT ${_stb_implementation} CONTENT [[
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
]])
add_library(quill_imgui STATIC
  ${imgui_SOURCE_DIR}/imgui.cpp ${imgui_SOURCE_DIR}/imgui_draw.cpp ${imgui_SOURCE_DIR}/imgui_tables.cpp
  ${imgui_SOURCE_DIR}/imgui_widgets.cpp ${imgui_SOURCE_DIR}/imgui_demo.cpp
  ${imgui_SOURCE_DIR}/misc/cpp/imgui_stdlib.cpp ${imgui_SOURCE_DIR}/backends/imgui_impl_glfw.cpp
  ${imgui_SOURCE_DIR}/backends/imgui_impl_opengl3.cpp ${_stb_implementation})
# SYSTEM: their warnings are not ours, and the build treats ours as errors.
target_include_directories(quill_imgui SYSTEM PUBLIC ${imgui_SOURCE_DIR} ${imgui_SOURCE_DIR}/misc/cpp ${stb_SOURCE_DIR})
target_link_libraries(quill_imgui PUBLIC glfw OpenGL::GL)
add_library(PkgConfig::IMGUI INTERFACE IMPORTED)
target_link_libraries(PkgConfig::IMGUI INTERFACE quill_imgui)
