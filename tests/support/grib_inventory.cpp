/*
 * Walks the GRIB2 messages of an open file and turns each product section into one line of text.
 * An outer loop steps from message to message by the length in section 0, and an inner loop steps
 * through the sections of one message. Section 1 supplies the center and local table that later
 * section 4 entries are named with. Lines are put together after the inner loop, because their
 * numbering depends on how many fields the message held.
 */
#include "tests/support/grib_inventory.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace velmora::support {
namespace {

uint64_t BigEndian(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// pread leaves the descriptor's file offset alone, so callers sharing fd do not disturb each
// other. A short read counts as failure.
bool ReadAt(int fd, uint64_t at, unsigned char* out, size_t n) {
  return pread(fd, out, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
}

std::string VariableName(int discipline, int center, int table, int category, int number) {
  struct Known {
    int discipline, category, number;
    const char* name;
  };
  static constexpr Known kKnown[] = {
      {0, 0, 0, "TMP"},  {0, 1, 1, "RH"},   {0, 1, 3, "PWAT"}, {0, 2, 1, "WIND"},
      {0, 2, 2, "UGRD"}, {0, 2, 3, "VGRD"}, {0, 3, 0, "PRES"}, {0, 3, 5, "HGT"},
  };
  // Center and local table play no part in this match; they appear only in the generic name.
  for (const Known& k : kKnown) {
    if (k.discipline == discipline && k.category == category && k.number == number) return k.name;
  }
  char buf[128];
  std::snprintf(buf, sizeof buf, "var discipline=%d center=%d local_table=%d parmcat=%d parm=%d",
                discipline, center, table, category, number);
  return buf;
}

std::string Number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// GRIB2 writes signed integers as a sign bit and a magnitude.
int64_t SignMagnitude(uint64_t raw, size_t bytes) {
  // For one byte the sign bit is 0x80, so 0x82 reads as -2, where two's complement would give
  // -126.
  const uint64_t sign = uint64_t{1} << (bytes * 8 - 1);
  return (raw & sign) != 0 ? -static_cast<int64_t>(raw & ~sign) : static_cast<int64_t>(raw);
}

// The level is value * 10^-scale. Type 100 is in Pa: value 50000 with scale 0 gives "500 mb".
std::string LevelName(int type, int scale, uint64_t value) {
  const double v = static_cast<double>(value) * std::pow(10.0, -scale);
  switch (type) {
    case 1:
      return "surface";
    case 100:
      return Number(v / 100) + " mb";
    case 101:
      return "mean sea level";
    case 103:
      return Number(v) + " m above ground";
    case 200:
      return "entire atmosphere (considered as a single layer)";
    default:
      return "level type " + std::to_string(type);
  }
}

std::string ForecastName(int pdt, uint64_t hours) {
  if (pdt == 0 && hours == 0) return "anl";
  std::string out = std::to_string(hours) + " hour fcst";
  if (pdt != 0) out += " (template 4." + std::to_string(pdt) + ")";
  return out;
}

}  // namespace

std::string InventoryOf(int fd, uint64_t size, std::string_view cycle) {
  std::string out;
  uint64_t at = 0;
  int message = 0;
  unsigned char s0[16];
  while (size - at >= 16 && ReadAt(fd, at, s0, sizeof s0) && std::memcmp(s0, "GRIB", 4) == 0 &&
         s0[7] == 2) {
    const uint64_t length = BigEndian(s0 + 8, 8);
    // The lower bound keeps end from falling before the first section; the upper bound keeps at
    // from passing size, so the unsigned size - at cannot wrap.
    if (length < 16 + 4 || length > size - at) break;
    ++message;
    const int discipline = s0[6];
    int center = 0, table = 0;
    std::vector<std::string> fields;
    // Sections 1 to 7 follow one another, each led by its length (4 bytes) and number (1 byte);
    // "7777" ends the message.
    uint64_t sec = at + 16;
    const uint64_t end = at + length - 4;
    unsigned char head[34];
    while (sec + 5 <= end && ReadAt(fd, sec, head, 5)) {
      const uint64_t len = BigEndian(head, 4);
      const int num = head[4];
      // A length below 5 could not cover its own header, and a length of 0 would keep the loop on
      // the same section for ever.
      if (len < 5 || sec + len > end) break;
      if (num == 1 && len >= 12 && ReadAt(fd, sec, head, 12)) {
        center = static_cast<int>(BigEndian(head + 5, 2));
        table = head[10];
      } else if (num == 4 && len >= 34 && ReadAt(fd, sec, head, 34)) {
        const int pdt = static_cast<int>(BigEndian(head + 7, 2));
        const int category = head[9];
        const int parameter = head[10];
        const uint64_t hours = BigEndian(head + 18, 4);
        const int type = head[22];
        const int scale = static_cast<int>(SignMagnitude(head[23], 1));
        const uint64_t value = BigEndian(head + 24, 4);
        fields.push_back(VariableName(discipline, center, table, category, parameter) + ":" +
                         LevelName(type, scale, value) + ":" + ForecastName(pdt, hours) + ":");
      }
      sec += len;
    }
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "." + std::to_string(...).
    for (size_t i = 0; i < fields.size(); ++i) {
      out += std::to_string(message);
      if (fields.size() > 1) out.append(".").append(std::to_string(i + 1));
      out.append(":").append(std::to_string(at)).append(":d=").append(cycle);
      out.append(":").append(fields[i]).append("\n");
    }
    // The step uses the message length, so a message whose sections broke off early still leads to
    // the next one.
    at += length;
  }
  return out;
}

}  // namespace velmora::support
