// The member step of the sync cycle: downloads the member list from the
// member service (all of it, or what changed since the last download),
// applies it to the local cache in one transaction, queues one terminal push
// per member and active terminal, and caches the members' photos.
#pragma once

#include <cstdint>
#include <string>

#include "app_state.h"
#include "db/connection.h"
#include "sync/member_records.h"
#include "util/result.h"

namespace palvex::sync {

// Member texts of the status: "online", "not_configured", "unauthorized",
// "offline" or "error"; an AppError for an unreadable reply or a database
// failure (the cycle reports it as "error"). Runs under sync_cycle_lock and
// never holds the database lock during the request.
Result<std::string> run_member_sync(const SharedState& state);

// Queues the terminal pushes that a committed download still owes (it was
// stopped before all were queued), piece by piece with the database lock
// released between pieces. run_member_sync calls it first and after each
// download it applies. Runs under sync_cycle_lock.
Status queue_owed_pushes(AppState& state);

// Applies one record to the cache (insert, update or deletion tombstone) and
// marks it for the next member snapshot. Runs on the caller's connection or
// open transaction; takes no lock.
Status upsert_member(db::Connection& conn, const PalvexMember& member);

// The same with the time `now` written as the row's local times, so that a
// whole download uses one reading of the clock.
Status upsert_member_at(db::Connection& conn, const PalvexMember& member, const std::string& now);

// Queues one MemberPushJob per active terminal for this member (an open item
// for the same pair is reset, not duplicated). Takes no lock.
Status queue_member_for_devices(db::Connection& conn, int64_t palvex_user_id);

// Marks the member for the next member-snapshot upload. Takes no lock.
Status mark_member_cloud_pending(db::Connection& conn, int64_t palvex_user_id);

}  // namespace palvex::sync
