// Test entry: runs every test, then stops and joins the background tasks they left running, while
// the libraries those tasks use (curl, OpenSSL) are still intact; their exit handlers run later.
#include "lib/task.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    quill::shutdown_tasks();
    return status;
}
