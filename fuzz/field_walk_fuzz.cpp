// GRIB2 files as the assembly walks them by their section lengths. The walk reads nothing outside
// the input; a field it cuts out walks again as that same field; and where ecCodes' reader reads
// the whole input without error, the walk lists the same fields, with the same reference times,
// classifies them alike and counts the values of the cube's fields alike. Every field the walk
// counts is decoded, through the check of complex packing, both as the assembly cuts it out and
// as ecCodes' reader lists it: nothing may crash or read outside the input however its group
// descriptors are damaged, and the two ways must decode alike (the same values, or both an error).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "internal/pkg/grib/decode/decoder.h"
#include "internal/pkg/grib/decode/field_file.h"
#include "internal/pkg/grib/decode/field_walk.h"
#include "internal/pkg/grib/decode/grid_scan.h"

namespace {

using namespace velmora;
using namespace velmora::grib;
using namespace velmora::grib::decode;

// Decoding is the slow part of an input; fields this large add nothing the smaller ones miss.
constexpr int64_t kMaxDecodedValues = 1 << 16;

// The values of m, or why they could not be decoded.
struct Decoded {
  bool ok = false;
  std::vector<double> values;
  std::string error;
};

Decoded DecodeAll(const Message& m, size_t capacity) {
  Decoded d;
  d.values.resize(std::max<size_t>(capacity, 1));
  auto n = m.Decode(d.values.data(), d.values.size());
  d.ok = n.ok();
  if (d.ok) {
    d.values.resize(*n);
  } else {
    d.error = n.error().Text();
    d.values.clear();
  }
  return d;
}

bool Inside(const Extent& r, uint64_t size) {
  return r.offset <= size && r.length <= size - r.offset;
}

// The input as a file for ecCodes' reader, rewritten for every input.
const std::string& ScratchPath() {
  static const std::string path =
      std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/field_walk_fuzz." +
      std::to_string(getpid());
  return path;
}

bool WriteScratch(const uint8_t* data, size_t size) {
  const int fd = open(ScratchPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < size;) {
    const ssize_t w = write(fd, data + done, size - done);
    ok = w > 0;
    if (ok) done += static_cast<size_t>(w);
  }
  close(fd);
  return ok;
}

}  // namespace

// ecCodes' reader loses allocations of its own when it gives up on a broken message, which only
// the library can be named for (tests/lsan.supp says why no finer pattern works); leaks of ours
// are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libeccodes.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryBytes source(data, size);
  const FieldWalk walk = WalkFields(source);
  if (!walk.plain) return 0;

  int64_t position = 0;
  std::vector<unsigned char> cut;
  for (const FieldLayout& f : walk.fields) {
    FUZZ_CHECK(f.position == ++position, std::to_string(f.position));
    for (const Extent& r : {f.header, f.product, f.bitmap, f.data}) {
      FUZZ_CHECK(Inside(r, size), std::to_string(r.offset) + "+" + std::to_string(r.length));
    }
    FUZZ_CHECK(!BuildFieldMessage(source, f, cut), "field " + std::to_string(f.position));
    FUZZ_CHECK(cut.size() == f.MessageLength(), std::to_string(cut.size()));
    MemoryBytes one(cut.data(), cut.size());
    const FieldWalk again = WalkFields(one);
    FUZZ_CHECK(again.plain && again.fields.size() == 1, "field " + std::to_string(f.position));
    const FieldLayout& g = again.fields[0];
    FUZZ_CHECK(g.pdt == f.pdt && g.category == f.category && g.number == f.number &&
                   g.surface_type == f.surface_type && g.surface_value == f.surface_value &&
                   std::memcmp(g.date, f.date, sizeof f.date) == 0 && g.count == f.count,
               "field " + std::to_string(f.position));
  }

  if (!WriteScratch(data, size)) return 0;
  auto file = FieldFile::Open(ScratchPath());
  auto reader = MessageReader::Open(ScratchPath());
  if (!file.ok() || !reader.ok()) return 0;
  // Decoded before ecCodes' reader has its say, so that inputs it refuses are decoded too.
  std::vector<Decoded> walked(walk.fields.size());
  for (size_t i = 0; i < walk.fields.size(); ++i) {
    const FieldLayout& f = walk.fields[i];
    auto m = FieldMessage(*file, f);
    if (!m.ok() || GridOf(*m).variable < 0 || f.count < 0 || f.count > kMaxDecodedValues) continue;
    walked[i] = DecodeAll(*m, static_cast<size_t>(f.count));
  }
  std::vector<Message> read;
  for (;;) {
    auto next = reader->Next();
    if (!next.ok()) return 0;  // ecCodes refuses the input; the walk may be more lenient
    if (!next->has_value()) break;
    read.push_back(std::move(**next));
  }
  FUZZ_CHECK(read.size() == walk.fields.size(), std::to_string(read.size()) + " read, " +
                                                    std::to_string(walk.fields.size()) + " walked");
  for (size_t i = 0; i < read.size(); ++i) {
    const Message& want = read[i];
    const FieldLayout& f = walk.fields[i];
    auto got = FieldMessage(*file, f);
    FUZZ_CHECK(got.ok(), got.error().Text());
    const std::string at = "field " + std::to_string(f.position);
    FUZZ_CHECK(
        got->position == want.position && got->pdt == want.pdt && got->reference == want.reference,
        at);
    const GridIndex wg = GridOf(want);
    const GridIndex gg = GridOf(*got);
    FUZZ_CHECK(wg.variable == gg.variable && wg.level == gg.level, at);
    if (wg.variable < 0 || f.count < 0) continue;
    FUZZ_CHECK(static_cast<size_t>(f.count) == want.count,
               at + ": " + std::to_string(f.count) + " counted, " + std::to_string(want.count) +
                   " by ecCodes");
    if (f.count > kMaxDecodedValues) continue;
    const Decoded& cut = walked[i];
    const Decoded listed = DecodeAll(want, want.count);
    FUZZ_CHECK(cut.ok == listed.ok, at + ": walked: " + cut.error + "; read: " + listed.error);
    FUZZ_CHECK(
        cut.values.size() == listed.values.size() &&
            std::equal(cut.values.begin(), cut.values.end(), listed.values.begin(),
                       [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }),
        at + ": decoded differently");
  }
  return 0;
}
