// A desk for event tests: the shared state over a migrated database in a
// temporary folder, with helpers to add terminals and members and to read
// what was recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app_state.h"
#include "support/test_support.h"
#include "util/result.h"

namespace palvex::testing {

struct MemberRow {
  int64_t palvex_user_id = 0;
  std::optional<std::string> name;
  bool access_allowed = true;
  std::optional<std::string> account_status;
  std::optional<std::string> membership_status;
  std::optional<std::string> valid_until;
};

class EventDesk {
 public:
  // Opens and migrates the database at `db_path`, or in a folder of its own,
  // with the event inbox beside it; whatever the inbox holds is recorded
  // before every read below (as the desk's recorder would).
  EventDesk();
  explicit EventDesk(const std::filesystem::path& db_path, db::InboxOptions inbox_options = {});

  const SharedState& state() const { return state_; }
  const std::filesystem::path& db_path() const { return db_path_; }

  int64_t add_device(const std::string& ip_address, const std::string& direction = "both", bool active = true);
  void add_member(const MemberRow& member);
  void set_setting(const std::string& key, const std::string& value);
  // Moves what the inbox holds into the database now; false when that failed.
  bool record_inbox();
  // Runs statements without parameters (test set-up); aborts the test on failure.
  void exec(const std::string& sql);
  int64_t count(const std::string& sql);
  // Column 0 of the first row as text; "<none>" without a row, "<null>" for NULL.
  std::string text(const std::string& sql);

 private:
  void open(const std::filesystem::path& db_path, db::InboxOptions inbox_options);

  std::optional<TempDir> dir_;
  std::filesystem::path db_path_;
  SharedState state_;
  int64_t next_device_ = 1;
};

// A pushed event notification as terminals send it. `minor` 75 is a granted
// face scan, 76 a refused one, 1 a granted card.
struct EventFields {
  int64_t serial = 1;
  std::string employee_no = "17";
  std::string time = "2026-03-14T09:00:00+02:00";
  int64_t minor = 75;
  std::string verify_mode = "face";
  std::string name;
  int64_t major = 5;
};
std::string event_notification(const EventFields& fields);

}  // namespace palvex::testing
