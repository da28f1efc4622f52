#pragma once
// Inventories of GRIB2 files in the form NOMADS publishes beside each forecast file ("<file>.idx"),
// made from the messages themselves, for the test mirror:
//
//   1:0:d=2025062212:HGT:500 mb:anl:
//   2.1:1234:d=2025062212:UGRD:500 mb:anl:
//   2.2:1234:d=2025062212:VGRD:500 mb:anl:
//
// One line per field, in file order; the fields of a message that holds several (sections 4 to 7
// repeated) share its offset and are numbered n.1, n.2, ... Variables and levels are named as
// wgrib2 names them for the fields GFS files hold; other fields get wgrib2's generic
// "var discipline=D center=C local_table=L parmcat=C parm=P".
//
// Pure apart from reading the file; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::support {

// The inventory of the GRIB2 messages at the start of the open file fd of size bytes, every line
// dated `cycle` ("YYYYMMDDHH"). The walk ends at the first bytes that are not a GRIB2 message.
std::string InventoryOf(int fd, uint64_t size, std::string_view cycle);

}  // namespace velmora::support
