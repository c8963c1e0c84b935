// The partner API document saved from Settings for the developers of the
// Palvex Wellness app. "{{BASE_URL}}" and "{{INSTALLATION_NAME}}" are filled
// in when it is saved (see fillDocument).
export const WELLNESS_DOCUMENT = String.raw`# Palvex System — Palvex Wellness partner API

This document tells the developers of the Palvex Wellness app how to read the
live floor data of **{{INSTALLATION_NAME}}** from the attendance cloud that the
Palvex System reception desk uploads to.

- ` + "`palvex_user_id`" + String.raw` in every payload is the same member id the Wellness app
  already uses. Join on it; do not create a second member key.
- The API is **read-only**. It cannot open doors, change memberships or write
  attendance.

## What you get

| Screen | Endpoint | Refresh |
| --- | --- | --- |
| In the gym now | GET /api/v1/wellness/now | every 10–15 seconds |
| Members by hour | GET /api/v1/wellness/hourly | every 30–60 seconds, or when the date changes |
| Traffic heatmap | GET /api/v1/wellness/heatmap | every 60 seconds |
| Member list | GET /api/v1/wellness/members | every 30–60 seconds |

All four derive from the same occupancy rules as the desk's dashboard.

## Base address

The production address of the attendance cloud for this installation is:

    {{BASE_URL}}

Installation: {{INSTALLATION_NAME}}

Example request:

    curl -H "Authorization: Bearer <wellness API key>" \
         -H "Accept: application/json" \
         {{BASE_URL}}/api/v1/wellness/now

No trailing slash is needed and there is no extra path prefix. This document is
also served publicly at {{BASE_URL}}/api/v1/wellness/docs.

## Authentication

- Create a key in the desk's **Settings → Palvex Wellness → Create API key**, or
  with the cloud's own key-creation tool on the server.
- The key is shown **once**. It starts with a fixed three-character prefix.
- Send it as a bearer token on every request: ` + "`Authorization: Bearer <key>`" + String.raw`.
- Never use the desk's installation token.
- A missing or wrong token gives HTTP 401 with ` + "`{\"success\": false, \"error\": \"Unauthorized\"}`" + String.raw`.

## Cross-origin access

Any origin is allowed, with the headers Authorization and Content-Type and the
methods GET, POST and OPTIONS. Prefer calling from the Wellness backend so the
token is never exposed in a public web page.

## Occupancy rules

- ` + "`occupancy_mode`" + String.raw` is either:
  - "toggle": a member is on site from an allowed check-in to the next allowed
    check-out; ` + "`session_until`" + String.raw` is null; check-outs are real.
  - "session": a member is on site for ` + "`session_duration_mins`" + String.raw` (default 90) after a
    check-in; ` + "`session_until`" + String.raw` is a timestamp; hourly check-outs are sessions that ended.
- The occupancy of an hour is the number of **distinct members** whose visit
  overlapped that hour, not the number of scans.
- Hours are 0 to 23 and dates "YYYY-MM-DD", both in club local time;
  ` + "`timezone_offset_minutes`" + String.raw` gives the offset (240 means UTC+4).

## Envelope and errors

- Success: ` + "`{\"success\": true, \"data\": ...}`" + String.raw`
- Failure: ` + "`{\"success\": false, \"error\": \"message\"}`" + String.raw`

| HTTP | Meaning |
| --- | --- |
| 401 | unknown or missing token |
| 404 | unknown path or member |
| 422 | bad query (dates, a range over 92 days) |
| 503 | database down |

Timestamps are ISO 8601 with their offset.

## Endpoints

### GET /api/v1/wellness/health

Authenticated start-up check: service name, status, installation name,
occupancy mode, session duration, time-zone offset and server time.

### GET /api/v1/wellness/now

Generated time, time-zone offset, mode, session duration, ` + "`checked_in`" + String.raw`, today's
check-ins, check-outs and denials, ` + "`peak_hour`" + String.raw` and ` + "`peak_hour_count`" + String.raw`, ` + "`occupants`" + String.raw`
(id, name, check-in time and ` + "`session_until`" + String.raw`) and ` + "`hourly_today`" + String.raw`: always 24 rows of
` + "`hour`, `check_ins`, `check_outs`, `occupancy`" + String.raw`.

### GET /api/v1/wellness/hourly

Query ` + "`from`" + String.raw` and ` + "`to`" + String.raw` (also accepted as ` + "`date_from`" + String.raw` and ` + "`date_to`" + String.raw`), default today,
at most 92 days. Rows as in ` + "`hourly_today`" + String.raw`, with ` + "`member_ids`" + String.raw` per hour when from and to
are the same day. Over several days the occupancy of an hour is the sum of each
day's distinct count. Hour 18 is labelled 6:00 PM – 7:00 PM.

### GET /api/v1/wellness/heatmap

Query ` + "`days`" + String.raw` 1 to 31, default 7, ending today. Cells of ` + "`day`, `hour`, `count`" + String.raw`;
hours with count 0 are omitted. Colour from light green through yellow to red;
show hours 6 to 22 as the visible columns.

### GET /api/v1/wellness/members

Query ` + "`in_gym`" + String.raw` (1 or true), ` + "`search`" + String.raw` (a name part or an exact id), ` + "`limit`" + String.raw`
(default 500, at most 2000) and ` + "`offset`" + String.raw` (default 0). Member fields:
` + "`palvex_user_id`, `name`, `account_status`, `membership_status`, `plan_name`, `valid_until`, `access_allowed`, `deleted`, `on_site`, `checked_in_at`, `session_until`, `updated_at`" + String.raw`.
No photos.

### GET /api/v1/wellness/members/{palvex_user_id}

One member, with whether they are on site. 404 when the id was never synced
here.

## Types for a typed client

` + "```ts" + String.raw`
export interface Envelope<T> { success: boolean; data?: T; error?: string }

export interface Health {
  service: string;
  status: string;
  installation_name: string;
  occupancy_mode: "toggle" | "session";
  session_duration_mins: number;
  timezone_offset_minutes: number;
  server_time: string;
}

export interface HourRow {
  hour: number; // 0..23, club local time
  check_ins: number;
  check_outs: number;
  occupancy: number; // distinct members
  member_ids?: string[]; // single-day queries only
}

export interface Occupant {
  palvex_user_id: string;
  name: string;
  checked_in_at: string;
  session_until: string | null;
}

export interface Now {
  generated_at: string;
  timezone_offset_minutes: number;
  occupancy_mode: "toggle" | "session";
  session_duration_mins: number;
  checked_in: number;
  check_ins_today: number;
  check_outs_today: number;
  denied_today: number;
  peak_hour: number | null;
  peak_hour_count: number;
  occupants: Occupant[];
  hourly_today: HourRow[]; // always 24 rows
}

export interface HeatCell { day: string; hour: number; count: number }

export interface Member {
  palvex_user_id: string;
  name: string;
  account_status: string;
  membership_status: string;
  plan_name: string | null;
  valid_until: string | null;
  access_allowed: boolean;
  deleted: boolean;
  on_site: boolean;
  checked_in_at: string | null;
  session_until: string | null;
  updated_at: string;
}
` + "```" + String.raw`

## A minimal client

` + "```ts" + String.raw`
// Read both values from your configuration, never from source code.
const BASE_URL = process.env.PALVEX_SYSTEM_API_BASE_URL ?? "{{BASE_URL}}";
const TOKEN = process.env.PALVEX_WELLNESS_API_TOKEN ?? "";

export async function wellness<T>(path: string): Promise<T> {
  const reply = await fetch(` + "`${BASE_URL}/api/v1/wellness${path}`" + String.raw`, {
    headers: { Authorization: ` + "`Bearer ${TOKEN}`" + String.raw`, Accept: "application/json" },
  });
  const body = (await reply.json()) as Envelope<T>;
  if (!reply.ok || !body.success) throw new Error(body.error ?? ` + "`HTTP ${reply.status}`" + String.raw`);
  return body.data as T;
}

// const now = await wellness<Now>("/now");
` + "```" + String.raw`

## Checklist for the Wellness screens

1. Store the base address and the token in configuration.
2. Call /health at start and show an "unavailable" message when it fails.
3. Build the three floor screens from /now, /hourly and /heatmap.
4. Key every list by ` + "`palvex_user_id`" + String.raw`.
5. Poll /now every 10–15 seconds while the screen is visible.
6. Honour session mode: show ` + "`session_until`" + String.raw` when it is set.
7. Handle 401 (ask for a new key).
8. Handle 503 (show the data as stale and retry).
9. Handle an empty occupant list as a normal, quiet state.
10. Never call the desk-only addresses below.

## Desk-only addresses

These reject Wellness tokens:

- POST /api/v1/attendance/batch
- POST /api/v1/device/heartbeat
- POST /api/v1/device/events/batch
- POST /api/v1/members/snapshot
- POST /api/v1/wellness/keys

## Configuration for the Wellness app

    PALVEX_SYSTEM_API_BASE_URL={{BASE_URL}}
    PALVEX_WELLNESS_API_TOKEN=<paste the key shown once in the desk's Settings>
`;
