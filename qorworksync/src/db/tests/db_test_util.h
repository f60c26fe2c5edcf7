/*
 * Gives each test an open folder database in its own temporary home, with raw SQL helpers that go
 * around the database classes. Tests can thus prepare or check the stored state independently of
 * the code they exercise.
 */
#pragma once
// A group folder with an open database inside a private test home.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/cloud_records.h"
#include "qorworksync/src/db/folder_db.h"

class FolderDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The space in the name takes every test through a path that needs no special characters
        // stripped.
        folder_ = qor::u16(env_.tmp() + "/Team Folder");
        ASSERT_EQ(db_.open(folder_), 0);
    }

    // Runs SQL straight on the connection, for set-up and for checks.
    void exec(const std::string& sql) {
        // SQLite allocates the message on failure; sqlite3_free accepts the null left by success.
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(db_.handle(), sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << sql << ": " << (error ? error : "");
        sqlite3_free(error);
    }
    std::string queryText(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        std::string text;
        // No row, a NULL value and a failed prepare all give an empty string.
        if (sqlite3_prepare_v2(db_.handle(), sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0)) {
            text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_finalize(stmt);
        return text;
    }

    static qorsync::CloudFile cloudFile(int64_t id, int64_t parentId, const std::string& name,
                                        const std::string& type = "file") {
        qorsync::CloudFile f;
        f.id = id;
        // Differs from id, so a mix-up of the two columns shows: id 11 gets fileid 1011.
        f.fileid = id + 1000;
        f.parentid = parentId;
        f.fname = name;
        f.ftype = type;
        return f;
    }

    qor::testing::ScopedTestEnv env_;
    std::u16string folder_;
    FolderDB db_;
};
