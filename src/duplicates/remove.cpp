#include "duplicates/remove.h"

namespace quill {

const char* display_text(Delete d) {
    switch (d) {
    case Delete::Trash:
        return "Move to Trash";
    case Delete::Permanent:
        return "Permanently Delete";
    }
    return "";
}

const char* variant_name(Delete d) {
    switch (d) {
    case Delete::Trash:
        return "Trash";
    case Delete::Permanent:
        return "Permanent";
    }
    return "";
}

} // namespace quill
