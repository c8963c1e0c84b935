// What one terminal event costs the desk, from the terminal's side and from
// the inside:
//  1. throughput and acknowledgement latency through the real listener on
//     loopback, with 1, 8 and 32 terminals sending at once (acknowledged
//     once in the event inbox; the recorder moves them on behind);
//  2. the floor: the same recording in-process without HTTP, and the bare
//     SQLite inserts of one event as the physical floor;
//  3. acknowledgement latency while another thread holds the database for a
//     long transaction (a large member upsert);
//  4. a push sent in one write without a Content-Length: the time from its
//     last byte to the answer, beside the same push with a length;
//  5. the size of the inbox's write-ahead log once 30,000 events from 4
//     senders have drained, compact and as a terminal indents them.
//
//   bench_listener_throughput [all|unframed|inbox-log]
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fakes/event_desk.h"
#include "fakes/loopback_client.h"
#include "hikvision/event_recorder.h"
#include "hikvision/handle_event.h"
#include "hikvision/listen.h"
#include "hikvision/listen_request.h"
#include "logging/init_logging.h"
#include "support/test_support.h"
#include "hikvision/record_event.h"
#include "one_write_push.h"

namespace {

using namespace palvex;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

struct Latencies {
  std::vector<double> micros;
  double at(double fraction) const {
    if (micros.empty()) return 0;
    std::vector<double> sorted = micros;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * sorted.size()))];
  }
  double max() const { return micros.empty() ? 0 : *std::max_element(micros.begin(), micros.end()); }
};

void print_row(const char* what, std::size_t events, double seconds, const Latencies& ack) {
  std::printf("%-40s %7zu %10.0f", what, events, events / seconds);
  if (ack.micros.empty()) {
    std::printf(" %9s %9s %9s\n", "-", "-", "-");
  } else {
    std::printf(" %9.2f %9.2f %9.2f\n", ack.at(0.50) / 1000, ack.at(0.99) / 1000, ack.max() / 1000);
  }
}

std::atomic<int64_t> g_serial{0};

std::string next_event() {
  const int64_t serial = ++g_serial;
  return testing::event_notification({.serial = serial, .employee_no = std::to_string(serial)});
}

// The next event as a terminal sends it: every field it carries, indented
// with tabs (about 1.3 KB).
std::string next_terminal_event() {
  nlohmann::json envelope = nlohmann::json::parse(next_event());
  envelope["portNo"] = 18787;
  envelope["protocol"] = "HTTP";
  envelope["macAddress"] = "a4:29:02:1b:7c:e0";
  envelope["channelID"] = 1;
  envelope["activePostCount"] = 1;
  envelope["eventState"] = "active";
  envelope["eventDescription"] = "Access Controller Event";
  nlohmann::json& event = envelope["AccessControllerEvent"];
  event["deviceName"] = "Front door terminal";
  event["cardReaderKind"] = 1;
  event["cardReaderNo"] = 1;
  event["verifyNo"] = 171;
  event["userType"] = "normal";
  event["frontSerialNo"] = event["serialNo"].get<int64_t>() - 1;
  event["attendanceStatus"] = "undefined";
  event["label"] = "";
  event["statusValue"] = 0;
  event["mask"] = "no";
  event["helmet"] = "unknown";
  event["picturesNumber"] = 1;
  event["purePwdVerifyEnable"] = true;
  event["FaceRect"] = {{"height", 0.311}, {"width", 0.175}, {"x", 0.412}, {"y", 0.263}};
  return envelope.dump(1, '\t');
}

// `senders` threads post `per_sender` events each; every request waits for
// its acknowledgement before the next. Gives the wall time.
double send_through_listener(uint16_t port, int senders, int per_sender, Latencies& ack,
                             std::string (*make_event)() = next_event) {
  std::vector<Latencies> each(static_cast<std::size_t>(senders));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < per_sender; ++i) {
        const std::string request = testing::post_request(make_event());
        const auto sent = Clock::now();
        testing::LoopbackClient client(port);
        client.send(request);
        const std::string answer = client.read_to_end(std::chrono::seconds(30));
        if (answer.find("RemoteCheck") == std::string::npos) {
          std::fprintf(stderr, "no acknowledgement (%zu bytes after %.0f ms)\n", answer.size(),
                       Micros(Clock::now() - sent).count() / 1000);
        }
        each[static_cast<std::size_t>(s)].micros.push_back(Micros(Clock::now() - sent).count());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const Latencies& l : each) ack.micros.insert(ack.micros.end(), l.micros.begin(), l.micros.end());
  return seconds;
}

// The inserts and updates of one recorded scan, straight through SQLite in
// one transaction each, without any of the desk's reads or decisions.
double bare_sqlite(const std::filesystem::path& path, int events, bool sync_full) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, sync_full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "PRAGMA journal_mode = WAL;"
               "CREATE TABLE raw(id INTEGER PRIMARY KEY, uuid TEXT UNIQUE, ref TEXT UNIQUE, payload TEXT, processed INT);"
               "CREATE TABLE visit(id INTEGER PRIMARY KEY, uuid TEXT UNIQUE, ref TEXT UNIQUE, time TEXT);"
               "CREATE TABLE queue(id INTEGER PRIMARY KEY, uuid TEXT UNIQUE, entity TEXT, payload TEXT);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* raw = nullptr;
  sqlite3_stmt* visit = nullptr;
  sqlite3_stmt* queue = nullptr;
  sqlite3_stmt* mark = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO raw(uuid, ref, payload, processed) VALUES (?1, ?2, ?3, 0)", -1, &raw, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO visit(uuid, ref, time) VALUES (?1, ?2, ?3)", -1, &visit, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO queue(uuid, entity, payload) VALUES (?1, ?2, ?3)", -1, &queue, nullptr);
  sqlite3_prepare_v2(db, "UPDATE raw SET processed = 1 WHERE uuid = ?1", -1, &mark, nullptr);
  const std::string payload = next_event();
  const auto start = Clock::now();
  for (int i = 0; i < events; ++i) {
    const std::string id = std::to_string(i);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    auto run = [](sqlite3_stmt* stmt, std::initializer_list<std::string> values) {
      int index = 0;
      for (const std::string& value : values) sqlite3_bind_text(stmt, ++index, value.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    };
    run(raw, {"r" + id, "ref" + id, payload});
    run(visit, {"v" + id, "ref" + id, "2026-03-14T09:00:00+02:00"});
    run(queue, {"q" + id, "v" + id, "{\"event_uuid\":\"v" + id + "\"}"});
    run(mark, {"r" + id});
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (sqlite3_stmt* stmt : {raw, visit, queue, mark}) sqlite3_finalize(stmt);
  sqlite3_close(db);
  return seconds;
}

// Holds the database lock for one long transaction after another: an
// upsert of `members` member rows each time, until `stop`.
void hold_database(const SharedState& state, int members, std::atomic<bool>& stop, Latencies& held) {
  int64_t round = 0;
  while (!stop) {
    const auto start = Clock::now();
    {
      auto conn = state->db_conn.lock();
      Result<db::Transaction> tx = db::Transaction::begin(*conn);
      for (int i = 0; i < members; ++i) {
        (void)conn->execute(
            "INSERT INTO members(palvex_user_id, name, access_allowed, created_at, updated_at)"
            " VALUES (?1, ?2, 1, ?3, ?3)"
            " ON CONFLICT(palvex_user_id) DO UPDATE SET name = excluded.name, updated_at = excluded.updated_at",
            int64_t{10'000'000} + i, "Member " + std::to_string(round), std::string("2026-03-14T09:00:00+02:00"));
      }
      if (tx.ok()) (void)tx->commit();
    }
    held.micros.push_back(Micros(Clock::now() - start).count());
    ++round;
    // A sync cycle does not upsert back to back; without a gap the unfair
    // mutex would hand the lock straight back to this thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Waits until the recorder has moved everything out of the inbox.
void wait_for_recorder(const SharedState& state) {
  while (state->event_inbox->count().value_or(0) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Marks every upload item done, as a working cloud pass would, so that each
// run starts from a short queue (the queue lookup scans the open items).
void settle_uploads(const SharedState& state) {
  (void)state->db_conn.lock()->exec_script("UPDATE sync_queue SET status = 'done'");
}

// Adds `count` open upload items, as a cloud outage leaves behind.
void pile_up_uploads(const SharedState& state, int count) {
  (void)state->db_conn.lock()->exec_script(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
      ") INSERT INTO sync_queue(uuid, queue_type, entity_type, entity_id, payload_json, created_at, updated_at)"
      " SELECT 'pile-' || i, 'cloud_attendance', 'attendance', 'pile-' || i, '{}', '2026-03-14', '2026-03-14' FROM n");
}

void unframed_section(uint16_t port) {
  std::printf("\n4. one push every 20 ms in one write, the sender's side left open\n");
  std::printf("%-44s %6s %6s %9s %9s %9s\n", "push", "pushes", "failed", "p50 ms", "p99 ms", "max ms");
  int64_t serial = 50'000'000;
  // From the saved terminal each push waits for its commit; from another
  // address only for the reading.
  for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
    std::printf("from %s%s\n", source, std::string(source) == "127.0.0.1" ? " (saved terminal)" : " (not saved)");
    for (bench::PushFraming framing : {bench::PushFraming::Length, bench::PushFraming::Json,
                                       bench::PushFraming::Multipart, bench::PushFraming::CutShort}) {
      const int count = framing == bench::PushFraming::CutShort ? 20 : 200;
      const bench::Pushes pushes =
          bench::one_write_pushes(port, framing, count, std::chrono::milliseconds(20), serial, source);
      serial += count;
      std::printf("  %-42s %6zu %6d %9.2f %9.2f %9.2f\n", bench::push_framing_name(framing),
                  pushes.latencies.values.size(), pushes.failed, pushes.latencies.percentile(0.5),
                  pushes.latencies.percentile(0.99), pushes.latencies.max());
    }
  }
}

std::uintmax_t file_bytes(const std::filesystem::path& path) {
  std::error_code failed;
  const std::uintmax_t size = std::filesystem::file_size(path, failed);
  return failed ? 0 : size;
}

// Holds the main database in write transactions of 3 s one after another,
// as a full member download or a large purge does, until `stop`: the
// recorder waits and the inbox fills meanwhile.
void hold_main_database(const SharedState& state, const std::atomic<bool>& stop) {
  while (!stop) {
    {
      auto conn = state->db_conn.lock();
      Result<db::Transaction> tx = db::Transaction::begin(*conn);
      (void)conn->execute("UPDATE settings SET updated_at = updated_at");
      const auto until = Clock::now() + std::chrono::seconds(3);
      while (Clock::now() < until && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (tx.ok()) (void)tx->commit();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void inbox_log_section(const testing::EventDesk& desk, uint16_t port, const std::filesystem::path& dir) {
  std::printf("\n5. 30,000 events from 4 senders, then the inbox drained (write-ahead log sizes in MB)\n");
  std::printf("%-44s %7s %9s %9s %9s %9s %10s %10s %10s\n", "events", "events", "events/s", "p50 ms", "p99 ms",
              "max ms", "inbox max", "inbox end", "main end");
  const std::filesystem::path inbox_log = dir / (std::string(db::kEventInboxFileName) + "-wal");
  struct Kind {
    const char* what;
    std::string (*make_event)();
    bool hold;
  };
  const Kind kinds[] = {{"compact envelopes", next_event, false},
                        {"tab-indented envelopes (1.3 KB)", next_terminal_event, false},
                        {"tab-indented, main database held 3 s a time", next_terminal_event, true}};
  for (const Kind& kind : kinds) {
    settle_uploads(desk.state());
    std::atomic<bool> stop{false};
    std::uintmax_t largest = 0;
    std::thread sampler([&] {
      while (!stop) {
        largest = std::max(largest, file_bytes(inbox_log));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::thread holder;
    if (kind.hold) holder = std::thread([&] { hold_main_database(desk.state(), stop); });
    Latencies ack;
    const double seconds = send_through_listener(port, 4, 7500, ack, kind.make_event);
    stop = true;
    if (holder.joinable()) holder.join();
    sampler.join();
    wait_for_recorder(desk.state());
    std::printf("%-44s %7zu %9.0f %9.2f %9.2f %9.2f %10.2f %10.2f %10.2f\n", kind.what, ack.micros.size(),
                ack.micros.size() / seconds, ack.at(0.50) / 1000, ack.at(0.99) / 1000, ack.max() / 1000,
                std::max(largest, file_bytes(inbox_log)) / 1e6, file_bytes(inbox_log) / 1e6,
                file_bytes(dir / "palvex-system.db-wal") / 1e6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "all";
  palvex::testing::aim_default_services_at_loopback();
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  testing::TempDir dir;
  auto log_guard = logging::init_logging(dir.path() / "logs");
  testing::EventDesk desk(dir.path() / "palvex-system.db");
  desk.add_device("127.0.0.1");
  Result<hikvision::EventListener> bound = hikvision::EventListener::bind("127.0.0.1", 0);
  if (!bound.ok()) {
    std::fprintf(stderr, "bind failed: %s\n", bound.error().detail.c_str());
    return 1;
  }
  hikvision::EventListener listener = std::move(bound).value();
  std::atomic<bool> recorder_stop{false};
  std::thread recorder([&] { hikvision::run_event_recorder(desk.state(), &recorder_stop); });
  std::thread server([&] { listener.serve(desk.state()); });

  std::printf("cores: %u\n\n", std::thread::hardware_concurrency());
  if (only == "unframed" || only == "inbox-log") {
    if (only == "unframed") unframed_section(listener.port());
    if (only == "inbox-log") inbox_log_section(desk, listener.port(), dir.path());
    listener.stop();
    server.join();
    recorder_stop = true;
    recorder.join();
    return 0;
  }
  std::printf("%-40s %7s %10s %9s %9s %9s\n", "run", "events", "events/s", "p50 ms", "p99 ms", "max ms");

  for (int senders : {1, 8, 32}) {
    Latencies ack;
    const int per_sender = senders == 1 ? 400 : 960 / senders;
    settle_uploads(desk.state());
    const double seconds = send_through_listener(listener.port(), senders, per_sender, ack);
    const std::string what = "listener, " + std::to_string(senders) + " sender(s)";
    print_row(what.c_str(), ack.micros.size(), seconds, ack);
    const auto acked = Clock::now();
    wait_for_recorder(desk.state());
    std::printf("  (every event recorded %.0f ms after the last acknowledgement)\n",
                Micros(Clock::now() - acked).count() / 1000);
  }

  constexpr int kInProcess = 800;
  settle_uploads(desk.state());
  {
    Latencies each;
    const auto start = Clock::now();
    const hikvision::EventSender sender = hikvision::EventSender::listener("127.0.0.1");
    for (int i = 0; i < kInProcess; ++i) {
      const std::string event = next_event();
      const auto one = Clock::now();
      (void)hikvision::handle_access_event(desk.state(), sender, event);
      each.micros.push_back(Micros(Clock::now() - one).count());
    }
    print_row("in-process handle_access_event", kInProcess, std::chrono::duration<double>(Clock::now() - start).count(),
              each);
  }
  auto record_in_process = [&](const char* what) {
    Latencies each;
    const auto start = Clock::now();
    for (int i = 0; i < kInProcess; ++i) {
      std::optional<hikvision::AccessEvent> event = hikvision::parse_access_event(next_event());
      const auto one = Clock::now();
      (void)hikvision::record_access_event(*desk.state(), 1, "both", std::move(*event),
                                           hikvision::EventOrigin::Pushed);
      each.micros.push_back(Micros(Clock::now() - one).count());
    }
    print_row(what, kInProcess, std::chrono::duration<double>(Clock::now() - start).count(), each);
  };
  settle_uploads(desk.state());
  record_in_process("in-process record_access_event");
  // What one index of attendance_events costs each recording: the one by
  // terminal, taken away and put back (the visit list reads it).
  (void)desk.state()->db_conn.lock()->exec_script("DROP INDEX idx_attendance_device");
  settle_uploads(desk.state());
  record_in_process("  ... without idx_attendance_device");
  (void)desk.state()->db_conn.lock()->exec_script("CREATE INDEX idx_attendance_device ON attendance_events(device_id)");
  settle_uploads(desk.state());
  record_in_process("  ... with it again");
  {
    // The recorder's own pace: events waiting in the inbox, recorded up to
    // 64 in one transaction.
    settle_uploads(desk.state());
    std::vector<std::string> objects;
    for (int i = 0; i < kInProcess; ++i) objects.push_back(next_event());
    (void)hikvision::take_in_pushed_events(desk.state(), hikvision::EventChannel::Listener, 1, std::move(objects));
    const auto start = Clock::now();
    wait_for_recorder(desk.state());
    print_row("recorder, inbox to database (64 a batch)", kInProcess,
              std::chrono::duration<double>(Clock::now() - start).count(), Latencies{});
  }
  {
    const double seconds = bare_sqlite(dir.path() / "bare.db", kInProcess, true);
    print_row("bare SQLite, same inserts", kInProcess, seconds, Latencies{});
  }
  {
    // What the desk's default (a sync of the log at every commit) costs.
    const double seconds = bare_sqlite(dir.path() / "bare-normal.db", kInProcess, false);
    print_row("bare SQLite, synchronous=NORMAL", kInProcess, seconds, Latencies{});
  }

  {
    std::atomic<bool> stop{false};
    Latencies held;
    settle_uploads(desk.state());
    std::thread holder([&] { hold_database(desk.state(), 20000, stop, held); });
    Latencies ack;
    const double seconds = send_through_listener(listener.port(), 8, 40, ack);
    stop = true;
    holder.join();
    wait_for_recorder(desk.state());
    print_row("listener, 8 senders, database held", ack.micros.size(), seconds, ack);
    std::printf("  (long transactions: %zu, p50 %.1f ms, max %.1f ms each)\n", held.micros.size(),
                held.at(0.5) / 1000, held.max() / 1000);
  }

  // The same recording without the sync of the log at each commit, to show
  // how much of the floor is the disk.
  (void)desk.state()->db_conn.lock()->exec_script("PRAGMA synchronous = NORMAL");
  settle_uploads(desk.state());
  record_in_process("in-process record, synchronous=NORMAL");
  // The same while a cloud outage has left many uploads open.
  pile_up_uploads(desk.state(), 20000);
  record_in_process("  ... with 20,000 open uploads");
  unframed_section(listener.port());
  inbox_log_section(desk, listener.port(), dir.path());

  listener.stop();
  server.join();
  recorder_stop = true;
  recorder.join();
  return 0;
}
