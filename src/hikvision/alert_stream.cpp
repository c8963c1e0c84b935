/*
 * Holds a long-running HTTP request open to each active terminal and stores the access events that
 * arrive on it. supervise_alert_streams reads the device rows in passes and starts threads for
 * endpoints not yet served. Each thread runs run_alert_stream, which loads the row, connects,
 * streams and retries until the row is gone, inactive or without a usable password. StreamExchange
 * performs one request; its libcurl callbacks cut the body into parts and pass access events to
 * take_in_pushed_events. The threads share AppState, whose database connection is locked for each
 * query, and the set of running device ids.
 */
#include "hikvision/alert_stream.h"

#include <curl/curl.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "db/store.h"
#include "hikvision/client.h"
#include "hikvision/device_setup.h"
#include "hikvision/digest.h"
#include "hikvision/handle_event.h"
#include "hikvision/json_object_extent.h"
#include "hikvision/multipart.h"
#include "hikvision/pin_store.h"
#include "hikvision/saved_connection.h"
#include "hikvision/terminal_identity.h"
#include "hikvision/transport.h"
#include "logging/logging.h"
#include "secure_storage/sealed_secret.h"
#include "util/guarded.h"
#include "util/text.h"
#include "util/thread.h"

namespace palvex::hikvision {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = logging::kTargetHikvisionListen;

// A cheap text search ahead of any parsing. It may let through an object that merely mentions a
// marker; parse_access_event decides later.
bool contains_marker(std::string_view object) {
  return object.find("AccessControllerEvent") != std::string_view::npos ||
         object.find("employeeNoString") != std::string_view::npos;
}

// The access-event object of one JSON part, if it is one (heartbeats and
// other notifications are not).
std::optional<std::string_view> access_event_object(std::string_view part) {
  // Text before the first brace and after the object's end is cut away. The result is a view into
  // `part` and must not outlive it.
  const std::size_t open = part.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  const std::optional<std::size_t> length = json_object_extent(part.substr(open));
  if (!length) return std::nullopt;
  std::string_view object = part.substr(open, *length);
  if (!contains_marker(object)) return std::nullopt;
  return object;
}

// Sleeps up to `limit`, waking early when `stop` is set.
void pause(std::chrono::milliseconds limit, const std::atomic<bool>* stop) {
  // Steps of at most 50 ms bound how late `stop` is noticed. A limit of 120 ms sleeps about 50, 50
  // and 20.
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (stop && stop->load()) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), until - Clock::now()));
  }
}

Result<std::optional<StreamDevice>> load_stream_device(AppState& state, int64_t device_id);

// The row still names the endpoint and account the stream was opened with.
bool unchanged(const std::optional<StreamDevice>& now, const StreamDevice& opened) {
  // Only the port in use counts: under "http" a new https_port leaves the stream open, a new
  // http_port ends it. The password is compared in its sealed form, so saving a different sealed
  // text ends the stream too.
  return now && now->is_active && now->protocol == opened.protocol && now->ip_address == opened.ip_address &&
         stream_port(*now) == stream_port(opened) && now->username == opened.username &&
         now->encrypted_password == opened.encrypted_password;
}

// One GET of the stream on a fresh handle, read until it ends.
class StreamExchange {
 public:
  // State, device and timings are kept by reference and must outlive the exchange. Each request
  // gets its own object, so no status, challenge or flag carries over from the one before.
  StreamExchange(const SharedState& state, const StreamDevice& device, const AlertStreamTimings& timings,
                 const std::atomic<bool>* stop)
      : state_(state), device_(device), timings_(timings), stop_(stop) {}

  // The separate facts of how a request ended; ended() ranks them and makes one error of them.
  struct Outcome {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::optional<std::string> www_authenticate;
    bool idle = false;
    bool row_changed = false;
    std::optional<AppError> transport_error;
  };

  Outcome run(const DeviceConnection& connection, const std::optional<std::string>& authorization) {
    Outcome outcome;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) {
      outcome.transport_error = new_app_error("Network unreachable", "the stream handle could not be built");
      return outcome;
    }
    const Status prepared =
        prepare_terminal_handle(handle.get(), connection.use_https, connection.tls_pin, timings_.connect_limit);
    if (!prepared.ok()) {
      outcome.transport_error = prepared.error();
      return outcome;
    }
    // Set before the transfer starts, because take_body records the TLS pin through these two
    // pointers.
    handle_ = handle.get();
    pin_ = &connection.tls_pin;
    const std::string url = connection.base_url + std::string(kAlertStreamPath);
    // libcurl writes to this buffer during the transfer and does not copy the header list, so both
    // must live through curl_easy_perform.
    char error_buffer[CURL_ERROR_SIZE] = {0};
    // Only the headers the desk sets: curl's own Accept goes.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, "Accept:"),
                                                                       &curl_slist_free_all);
    if (headers && authorization) {
      // Appending to a non-empty list returns the same head, so `headers` still owns everything.
      // On failure the list is dropped, which leads to the error below instead of a request
      // without its authorization.
      curl_slist* extended = curl_slist_append(headers.get(), ("Authorization: " + *authorization).c_str());
      if (!extended) headers.reset();
    }
    if (!headers) {
      outcome.transport_error = new_app_error("Network unreachable", "the stream request could not be built");
      return outcome;
    }

    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle.get(), CURLOPT_HEADERFUNCTION, &StreamExchange::on_header);
    curl_easy_setopt(handle.get(), CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &StreamExchange::on_body);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, this);
    // libcurl calls the progress function only with this set to 0. On a silent stream no body
    // callback runs, so that function is what notices a stop, a changed row or the idle limit.
    curl_easy_setopt(handle.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle.get(), CURLOPT_XFERINFOFUNCTION, &StreamExchange::on_progress);
    curl_easy_setopt(handle.get(), CURLOPT_XFERINFODATA, this);

    // Started before the transfer, so the idle limit also covers connecting and waiting for the
    // first header.
    last_byte_ = Clock::now();
    last_row_check_ = Clock::now();
    outcome.code = curl_easy_perform(handle.get());
    outcome.status = status_;
    outcome.www_authenticate = www_authenticate_;
    outcome.idle = idle_;
    outcome.row_changed = row_changed_;
    // A callback that ends the transfer also makes libcurl return an error code. Those deliberate
    // ends are left out here, so they are not reported as network faults.
    if (outcome.code != CURLE_OK && !idle_ && !row_changed_ && !stopped())
      outcome.transport_error =
          map_terminal_transport_error(transport_error_from(handle.get(), outcome.code, url, error_buffer));
    handle_ = nullptr;
    return outcome;
  }

 private:
  bool stopped() const { return stop_ && stop_->load(); }
  bool streaming() const { return status_ >= 200 && status_ <= 299; }

  // Reads the row again; false (and the stream is to end) once it changed.
  bool row_still_valid() {
    // Stamped before the query, so a read that fails is not repeated on every progress call but
    // waits for the next interval.
    last_row_check_ = Clock::now();
    Result<std::optional<StreamDevice>> now = load_stream_device(*state_, device_.id);
    // A database that cannot answer right now does not end the stream.
    if (now.ok() && !unchanged(*now, device_)) row_changed_ = true;
    // Once set, row_changed_ is not cleared, so a later check cannot revive this exchange.
    return !row_changed_;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    try {
      static_cast<StreamExchange*>(self_ptr)->take_header(std::string_view(data, size * count));
      return size * count;
    } catch (...) {
      // A count other than the bytes handed over makes libcurl fail the transfer.
      return 0;
    }
  }

  void take_header(std::string_view line) {
    last_byte_ = Clock::now();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line (after 100 Continue, say) starts a new header set.
      const std::size_t blank = line.find(' ');
      // Takes the three characters after the first blank: "HTTP/1.1 401 Unauthorized" gives 401. A
      // line without a blank gives 0, which streaming() does not accept.
      status_ = blank == std::string_view::npos ? 0 : std::atol(std::string(line.substr(blank + 1, 3)).c_str());
      www_authenticate_.reset();
      reader_ = MultipartStreamReader();
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // HTTP header names are case-insensitive, so they are compared in lower case.
    const std::string name = util::ascii_lowercase(line.substr(0, colon));
    std::string_view value = util::trim_unicode(line.substr(colon + 1));
    if (name == "www-authenticate" && !www_authenticate_ && is_visible_header_text(value))
      www_authenticate_ = std::string(value);
    else if (name == "content-type")
      reader_ = MultipartStreamReader(stream_boundary_from_content_type(value));
  }

  // Nothing may unwind through libcurl; a failure inside ends the transfer.
  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
    try {
      return static_cast<StreamExchange*>(self_ptr)->take_body(std::string_view(data, size * count));
    } catch (...) {
      return 0;
    }
  }

  size_t take_body(std::string_view bytes) {
    last_byte_ = Clock::now();
    // Claiming all bytes lets the transfer run to its end, so a 401 comes back with CURLE_OK and
    // stream_once can answer its challenge.
    if (!streaming()) return bytes.size();  // an error page: only its status counts
    // Recorded once per exchange, at the first body bytes of a 2xx answer; a 401 or an error page
    // records nothing.
    if (!pin_recorded_) {
      record_tls_pin(handle_, *pin_);
      pin_recorded_ = true;
    }
    // The chunks libcurl delivers need not match part borders, so one call may yield no part or
    // several.
    for (const std::string& part : reader_.feed(bytes)) {
      const std::optional<std::string_view> object = access_event_object(part);
      if (!object) continue;
      // An event is this row's only while the row is the one streamed.
      if (!row_still_valid()) return 0;
      logging::info(kTarget, "alert stream access event", {{"ip", device_.ip_address}});
      std::optional<AccessEvent> event = parse_access_event(*object);
      // The parsed event only decides whether the object is worth storing. What is handed on is
      // the terminal's own text.
      if (!event || !is_recordable_push(*event)) continue;
      // Into the inbox: recording never holds up the stream. What cannot be
      // stored the event pull fetches later; the stream goes on.
      Status stored = take_in_pushed_events(state_, EventChannel::AlertStream, device_.id, {std::string(*object)});
      if (!stored.ok()) {
        logging::warn(kTarget, "alert stream event was not stored",
                      {{"device_id", device_.id}, {"message", stored.error().message}, {"detail", stored.error().detail}});
      }
    }
    return bytes.size();
  }

  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<StreamExchange*>(self_ptr);
    // A non-zero result makes libcurl abort the transfer. The stop flag comes first because it
    // costs no query.
    if (self->stopped()) return 1;
    // Without this timed check, a changed or removed row would go unnoticed until the next access
    // event.
    if (Clock::now() - self->last_row_check_ >= self->timings_.row_check_every && !self->row_still_valid()) return 1;
    // Any header or body bytes reset this clock, so heartbeats keep a stream without events alive.
    if (Clock::now() - self->last_byte_ > self->timings_.idle_limit) {
      self->idle_ = true;
      return 1;
    }
    return 0;
  }

  const SharedState& state_;
  const StreamDevice& device_;
  const AlertStreamTimings& timings_;
  const std::atomic<bool>* stop_;
  CURL* handle_ = nullptr;
  const std::optional<TlsPinSlot>* pin_ = nullptr;
  bool pin_recorded_ = false;
  long status_ = 0;
  std::optional<std::string> www_authenticate_;
  MultipartStreamReader reader_;
  Clock::time_point last_byte_;
  Clock::time_point last_row_check_;
  bool idle_ = false;
  bool row_changed_ = false;
};

AppError ended(const StreamExchange::Outcome& outcome, const AlertStreamTimings& timings) {
  // The order ranks the reasons. An idle or changed-row end also leaves a failing curl code, so
  // both must be tested before the general "stopped" case.
  if (outcome.transport_error) return *outcome.transport_error;
  if (outcome.row_changed) return new_app_error("Network unreachable", "alert stream ended: the terminal was changed");
  if (outcome.idle)
    return new_app_error("Network unreachable", "alert stream timed out: no data for " +
                                                    std::to_string(timings.idle_limit.count()) + " ms");
  if (outcome.code != CURLE_OK) return new_app_error("Network unreachable", "alert stream stopped");
  if (outcome.status < 200 || outcome.status > 299)
    return new_app_error("HTTP error", "HTTP " + std::to_string(outcome.status));
  // Even an orderly end of a 2xx stream becomes an error, so run_alert_stream logs it and connects
  // again.
  return new_app_error("Network unreachable", "alert stream closed");
}

// One connection attempt; always ends with the reason it ended.
AppError stream_once(const SharedState& state, const StreamDevice& device, const DeviceConnection& connection,
                     const AlertStreamTimings& timings, const std::atomic<bool>* stop) {
  StreamExchange first(state, device, timings, stop);
  // Digest needs the server's challenge, so the first request goes out without credentials. If it
  // is accepted, it already is the stream, and this call lasts as long as the stream does.
  StreamExchange::Outcome outcome = first.run(connection, std::nullopt);
  if (outcome.code == CURLE_OK && outcome.status == 401) {
    const std::optional<std::string>& challenge = outcome.www_authenticate;
    if (!challenge || util::ascii_lowercase(*challenge).find("digest") == std::string::npos)
      return new_app_error("Invalid ISAPI response",
                           "The terminal did not offer digest authentication for the alert stream.");
    Result<std::string> authorization = compute_digest_header("GET", kAlertStreamPath, std::nullopt, *challenge,
                                                              connection.username, connection.password);
    if (!authorization.ok()) return std::move(authorization).error();
    StreamExchange second(state, device, timings, stop);
    // There is no third try: another 401 comes out of ended() as "HTTP 401", and the next attempt
    // starts over with a new challenge.
    outcome = second.run(connection, *authorization);
  }
  return ended(outcome, timings);
}

Result<std::optional<StreamDevice>> load_stream_device(AppState& state, int64_t device_id) {
  // Held for this one query and released on return, so a long stream does not keep other users of
  // the database waiting.
  auto conn = state.db_conn.lock();
  PV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn->prepare("SELECT " + std::string(kStreamDeviceColumns) + " FROM devices WHERE id = ?1"));
  PV_RETURN_IF_ERROR(stmt.bind_all(device_id));
  PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
  if (!has_row) return std::optional<StreamDevice>();
  PV_ASSIGN_OR_RETURN(StreamDevice device, map_stream_device_row(stmt));
  return std::optional<StreamDevice>(std::move(device));
}

// The unit at the row's address, before its events are taken as the row's:
// another unit gets no stream, and a row that has not learned its unit's
// serial number learns it here, so its events carry the unit's identity.
// A terminal that does not answer deviceInfo is left to the stream's own
// request, which then says what is wrong.
Status identify_unit(AppState& state, int64_t device_id, const DeviceConnection& connection) {
  Result<DeviceIdentity> identity = read_device_info(connection);
  // Success therefore means "not contradicted", not "identified".
  if (!identity.ok()) return ok_status();
  return confirm_terminal_identity(state, device_id, *identity);
}

// Leaves direction and serial_number at their defaults, so the record suits building a connection
// but not code that needs those two.
db::DeviceRecord device_record_of(const StreamDevice& device) {
  db::DeviceRecord record;
  record.id = device.id;
  record.protocol = device.protocol;
  record.ip_address = device.ip_address;
  record.http_port = device.http_port;
  record.https_port = device.https_port;
  record.username = device.username;
  record.encrypted_password = device.encrypted_password;
  record.device_uuid = device.device_uuid;
  return record;
}

// The active terminals; false when the query cannot be prepared. A row that
// cannot be read is left out.
bool read_active_devices(AppState& state, std::vector<StreamDevice>& devices) {
  auto conn = state.db_conn.lock();
  Result<db::Statement> stmt =
      conn->prepare("SELECT " + std::string(kStreamDeviceColumns) + " FROM devices WHERE is_active = 1");
  if (!stmt.ok()) return false;
  while (true) {
    Result<bool> has_row = stmt->step();
    // A failed step ends the loop like the last row does. Terminals not reached are looked at
    // again on the supervisor's next pass.
    if (!has_row.ok() || !*has_row) break;
    Result<StreamDevice> device = map_stream_device_row(*stmt);
    if (device.ok()) devices.push_back(std::move(device).value());
  }
  return true;
}

// A saved password that opens with the data key. Without one a stream could
// only fail, so the terminal waits, quietly, until a usable one is saved.
bool has_usable_password(AppState& state, const StreamDevice& device) {
  // The null and empty tests come first because decrypt_secret is given the dereferenced text. The
  // decrypted password is discarded; only success counts.
  return device.encrypted_password && !device.encrypted_password->empty() &&
         secure_storage::decrypt_secret(state.data_key, *device.encrypted_password).ok();
}

}  // namespace

Result<StreamDevice> map_stream_device_row(const db::Statement& row) {
  // The indexes follow the order of kStreamDeviceColumns. Columns 6 and 7 may be NULL, meaning no
  // password and not active.
  if (row.column_count() < 9 || row.is_null(0) || row.is_null(1) || row.is_null(2) || row.is_null(3) ||
      row.is_null(4) || row.is_null(5))
    return db::db_error("Invalid column type Null for a devices row.");
  StreamDevice device;
  device.id = row.column_int64(0);
  device.protocol = row.column_text(1);
  device.ip_address = row.column_text(2);
  device.http_port = row.column_int64(3);
  device.https_port = row.column_int64(4);
  device.username = row.column_text(5);
  device.encrypted_password = row.column_optional_text(6);
  device.is_active = !row.is_null(7) && row.column_int64(7) == 1;
  device.device_uuid = row.column_text(8);
  return device;
}

int64_t stream_port(const StreamDevice& device) {
  // Any protocol other than "https", in whatever case, uses http_port.
  return util::ascii_iequals(device.protocol, "https") ? device.https_port : device.http_port;
}

// The account is not part of the key, so two rows with the same protocol, address and port count
// as one unit even when their usernames differ.
std::string stream_endpoint_key(const StreamDevice& device) {
  return device.protocol + "://" + device.ip_address + ":" + std::to_string(stream_port(device));
}

void run_alert_stream(const SharedState& state, int64_t device_id, const AlertStreamTimings& timings,
                      const std::atomic<bool>* stop) {
  while (!(stop && stop->load())) {
    // The row is read again for every attempt, so a changed address or
    // password is used from the next connection on.
    Result<std::optional<StreamDevice>> loaded = load_stream_device(*state, device_id);
    AppError failure;
    if (loaded.ok()) {
      const std::optional<StreamDevice>& device = *loaded;
      // Returning ends the thread, and the supervisor starts a new one once the row qualifies
      // again. Other failures stay in this loop and are retried after the delay.
      if (!device || !device->is_active || !has_usable_password(*state, *device)) return;
      Result<DeviceConnection> connection =
          stored_device_connection(state->data_key, device_record_of(*device), database_pin_store(state));
      // Identity is checked before the listener is configured or the stream opened, so a different
      // unit at this address gets neither. Without a connection the ok is a filler, as that case
      // is tested first.
      Status identified = connection.ok() ? identify_unit(*state, device_id, *connection) : ok_status();
      if (!connection.ok()) {
        failure = std::move(connection).error();
      } else if (!identified.ok()) {
        failure = identified.error();
      } else {
        (void)configure_device_listener(*connection, local_ip_toward(device->ip_address));
        logging::info(kTarget, "opening Hikvision alert stream",
                      {{"ip", device->ip_address}, {"port", stream_port(*device)}});
        // Blocks for the whole life of the stream and returns the reason it ended.
        failure = stream_once(state, *device, *connection, timings, stop);
      }
    } else {
      failure = std::move(loaded).error();
    }
    // Tested before the warning, so a requested stop is not logged as a disconnect.
    if (stop && stop->load()) return;
    logging::warn(kTarget, "alert stream disconnected",
                  {{"device_id", device_id}, {"message", failure.message}, {"detail", failure.detail}});
    pause(timings.reconnect_delay, stop);
  }
}

void supervise_alert_streams(SharedState state) { supervise_alert_streams(std::move(state), AlertStreamTimings{}); }

void supervise_alert_streams(SharedState state, AlertStreamTimings timings) {
  // Terminals whose stream thread runs; a thread leaves when it ends.
  auto running = std::make_shared<Guarded<std::set<int64_t>>>();
  while (true) {
    std::vector<StreamDevice> devices;
    if (!read_active_devices(*state, devices)) {
      std::this_thread::sleep_for(timings.supervisor_retry);
      continue;
    }

    // A copy, so the lock is not held during the pass. A thread that ends after this point is
    // replaced on the next pass.
    const std::set<int64_t> running_now = *running->lock();
    // Endpoints already served: one stream per terminal unit, even when it
    // is saved twice.
    std::set<std::string> served;
    // Endpoints of running streams are claimed before any new start. If rows 3 and 5 share an
    // endpoint and 5 is running, row 3 would otherwise be reached first and open a second stream.
    for (const StreamDevice& device : devices)
      if (running_now.count(device.id)) served.insert(stream_endpoint_key(device));
    for (const StreamDevice& device : devices) {
      // The password test comes before the endpoint is claimed, so a duplicate row without a
      // usable password does not block the one that has it.
      if (running_now.count(device.id) || !has_usable_password(*state, device)) continue;
      if (!served.insert(stream_endpoint_key(device)).second) continue;
      // Entered before the thread starts. If it were entered afterwards, a thread that ends at
      // once could erase first, and the id would stay in the set with no stream behind it.
      running->lock()->insert(device.id);
      const int64_t id = device.id;
      // Everything is captured by value because the thread outlives this loop pass; the shared
      // pointer keeps the set alive for the final erase.
      const bool started = util::spawn_named_thread("palvex-alert-" + std::to_string(id), [state, id, timings, running]() {
        run_alert_stream(state, id, timings);
        running->lock()->erase(id);
      });
      // No thread exists to remove the id, so it is taken out here and the next pass can try
      // again.
      if (!started) running->lock()->erase(id);
    }
    std::this_thread::sleep_for(timings.supervisor_pass);
  }
}

}  // namespace palvex::hikvision
