// Test support: the hand-made library the find and replace tests and its view's tests share.
#pragma once

#include "lib/database.h"
#include "support/library.h"
#include "support/waiting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quill::test {

// A hand-made library: every row states what it is for. Pathname ends in "/", FilePath is
// Pathname + Filename, as in a real library.
extern const char* const find_replace_rows;

// Writes find_replace_rows to a fresh library, `file_`, before each test.
class FindReplaceLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = dir_ / "Sound Library.sqlite";
        execute(file_, find_replace_rows);
    }

    // Opens a library as the program does (the pool with DQS off and the column list), and waits
    // for the file-type query it starts, so the test may change the file afterwards.
    static Database open(const std::filesystem::path& file) {
        Database db = Database::init(file.string());
        EXPECT_TRUE(eventually([&] { return db.extensions.recv2(); }));
        return db;
    }
    Database open() const { return open(file_); }

    std::vector<Cell> column(const std::string& sql) const { return column(file_, sql); }
    static std::vector<Cell> column(const std::filesystem::path& file, const std::string& sql) {
        std::vector<Cell> out;
        for (auto& row : query(file, sql)) out.push_back(row.at(0));
        return out;
    }

    TempDir dir_;
    std::filesystem::path file_;
};

} // namespace quill::test
