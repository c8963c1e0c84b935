// A migrated database in a temporary folder, for the store and schema tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/connection.h"
#include "db/database.h"
#include "support/test_support.h"

namespace palvex::db::testing {

class MigratedDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(db_path());
    ASSERT_TRUE(opened.ok()) << opened.error().detail;
    conn_ = std::move(opened).value();
    auto migrated = run_migrations(conn_);
    ASSERT_TRUE(migrated.ok()) << migrated.error().detail;
  }

  std::filesystem::path db_path() const { return dir_.path() / "palvex-system.db"; }

  // Runs a statement without parameters that must succeed (test set-up).
  void exec(const std::string& sql) {
    auto status = conn_.exec_script(sql);
    ASSERT_TRUE(status.ok()) << sql << ": " << status.error().detail;
  }

  int64_t count(const std::string& sql) {
    auto value = conn_.query_int64(sql);
    EXPECT_TRUE(value.ok()) << sql;
    return value.value_or(-1);
  }

  palvex::testing::TempDir dir_;
  Connection conn_;
};

}  // namespace palvex::db::testing
