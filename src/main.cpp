// Quillmate: cleans up the library databases of a sound-effects librarian.
#include "lib/memory.h"
#include "lib/task.h"
#include "platform/diagnostics.h"
#include "platform/storage.h"
#include "shell/window.h"

#include <cstdio>

int main() {
    // First thing: SQLite takes its log callback only before its first use.
    quill::platform::init_diagnostics();
    // The diagnostic lines are read by people and scripts while the program runs, also when
    // standard output is a file or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Search after search, each on new task threads: freed memory must not stay in their heaps.
    quill::trim_heap_tops_on_free();

    auto storage = quill::platform::Storage::load_default();
    int status = quill::shell::run(storage);
    // Every task is asked to stop and joined, so none outlives the objects it reports to.
    quill::shutdown_tasks();
    return status;
}
