// Rows the attendance cloud refuses are retried behind newer rows, after a
// delay that grows with every refusal, so a few rows the cloud will never
// take cannot hold back everything recorded after them. The bookkeeping is
// one sync_queue item per refused row: its attempts, next_retry_at and
// last_error. Visits already have their "cloud_attendance" item; raw events
// and members get one of the types below on their first refusal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "util/result.h"

namespace palvex::sync {

inline constexpr std::string_view kQueueCloudDeviceEvent = "cloud_device_event";
inline constexpr std::string_view kQueueCloudMember = "cloud_member";

// Seconds until a refused row is offered again, by its new refusal count:
// 60, 120, 240, ... up to one hour.
int64_t cloud_retry_delay_secs(int64_t attempts);

// Records one refusal of the row (queue_type, entity_id): the open item gets
// status 'error', attempts + 1, the message and its next retry time; a new
// item is made when the row has none. The caller holds the database lock.
Status note_cloud_rejection(db::Connection& conn, std::string_view queue_type, std::string_view entity_type,
                            std::string_view entity_id, std::string_view message);

// Lifts the pause of every row the cloud refused or left unanswered, so the
// next batches send them: what a staff request to sync now asks for. The
// attempts and the message stay, so a new refusal pauses the row longer
// still. The caller holds the database lock.
Status release_cloud_holds(db::Connection& conn);

// Closes the open retry item of a row the cloud accepted (none is fine).
Status close_cloud_retry(db::Connection& conn, std::string_view queue_type, std::string_view entity_id,
                         std::string_view now);

}  // namespace palvex::sync
