// The attendance-cloud step of the sync cycle and the second half of every
// device-poll pass: find a healthy cloud, then upload one batch of visits,
// one of raw terminal events, one of member snapshots, and the heartbeat.
// Rows keep their upload status in the database until the cloud accepts
// them, so nothing is lost while the cloud or the internet is away.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app_state.h"
#include "db/connection.h"
#include "util/result.h"

namespace palvex::sync {

inline constexpr std::string_view kCloudUnreachableMessage =
    "Cloud API unreachable — will retry when the attendance cloud is online.";

// Cloud text of the status: "not_configured", "offline", "error", "pending"
// or "synced"; an AppError only for failures of its own database reads and
// writes. Runs under sync_cycle_lock; no lock is held during a request.
Result<std::string> run_cloud_sync(const SharedState& state);

// The base URL of a healthy cloud: the configured one, else the default
// cloud address, else that address over https. A fallback that answers may
// be stored as the new setting. None when no candidate is healthy.
std::optional<std::string> recover_cloud_url(AppState& state, const std::string& configured_url);

// The default attendance-cloud address that recovery falls back to: the
// build's default unless replaced (tests point it at loopback).
std::string fallback_cloud_url();
void set_fallback_cloud_url(std::string url);

// Marks the open "cloud_attendance" items with the failure (attempts at
// least 1) and records it as last_sync_error; failures are ignored. The
// caller holds the database lock, as for the three below.
void note_cloud_failure(db::Connection& conn, std::string_view message);
// Writes last_sync_error; a failure is ignored.
void set_last_sync_error(db::Connection& conn, std::string_view message);
// Writes last_sync_error as the empty text; a failure is ignored.
void clear_last_sync_error(db::Connection& conn);
// Clears the failure text of the open "cloud_attendance" items; a failure is
// ignored.
void clear_cloud_queue_errors(db::Connection& conn);

}  // namespace palvex::sync
