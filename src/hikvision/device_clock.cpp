/*
 * Builds the terminal's clock document from a local time and its UTC offset, then sends it with a
 * PUT. The one offset is written twice, as the suffix of the local time and as a POSIX zone text,
 * and the two carry opposite signs.
 */
#include <cstdio>
#include <cstdlib>

#include "hikvision/device_setup.h"

namespace palvex::hikvision {

namespace {

std::string two_digits(int value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

}  // namespace

std::string clock_document(const util::OffsetDateTime& local_time) {
  util::CivilTime wall = util::civil_time(local_time);
  int offset = local_time.offset_seconds;
  // The parts come from the size of the offset and the sign is added separately, since dividing a
  // negative number would put a minus in each part. An offset of -12600 gives 3 hours, 30 minutes
  // and 0 seconds, written as "-03:30" in the local time and "CST+3:30:00" in the zone.
  int magnitude = std::abs(offset);
  int hours = magnitude / 3600;
  int minutes = magnitude % 3600 / 60;
  int seconds = magnitude % 60;

  char local[40];
  std::snprintf(local, sizeof local, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", wall.year, wall.month, wall.day,
                wall.hour, wall.minute, wall.second, offset < 0 ? '-' : '+', hours, minutes);
  // POSIX zone texts count west as positive: east of UTC (and UTC) is "-".
  std::string zone = std::string("CST") + (offset > 0 || offset == 0 ? "-" : "+") + std::to_string(hours) + ":" +
                     two_digits(minutes) + ":" + two_digits(seconds);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Time version=\"2.0\" "
         "xmlns=\"http://www.isapi.org/ver20/XMLSchema\"><timeMode>manual</timeMode><localTime>" +
         std::string(local) + "</localTime><timeZone>" + zone + "</timeZone></Time>";
}

Status set_device_time(const DeviceConnection& connection) {
  std::string document = clock_document(util::local_now());
  PV_ASSIGN_OR_RETURN(IsapiResponse response, isapi_request(connection, "PUT", "/ISAPI/System/time", document));
  return check_isapi_response(response, "The device time could not be updated.");
}

}  // namespace palvex::hikvision
