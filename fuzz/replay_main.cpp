// The entry point of a fuzz target built without libFuzzer: replays inputs through the target's
// LLVMFuzzerTestOneInput, so that a build with g++ keeps checking every committed corpus input
// as a regression test.
//
//   fuzz_duration fuzz/corpus/duration [more files or directories...]
//
// A directory stands for its regular files, in name order. Each input's path is printed before
// it runs, as libFuzzer prints it, so a crash names its input. Exit status 0 when every input ran
// through; a failed property or a sanitizer report ends the process before that.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

bool Replay(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  std::fprintf(stderr, "Running: %s\n", path.c_str());
  // An empty vector's data() may be null; libFuzzer never passes null, so neither do we.
  static const uint8_t kNothing = 0;
  LLVMFuzzerTestOneInput(bytes.empty() ? &kNothing : bytes.data(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE_OR_DIRECTORY...\n", argv[0]);
    return 2;
  }
  size_t replayed = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      std::vector<fs::path> files;
      for (const fs::directory_entry& e : fs::directory_iterator(arg, ec)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      if (ec) {
        std::fprintf(stderr, "cannot list %s: %s\n", arg.c_str(), ec.message().c_str());
        ok = false;
      }
      std::sort(files.begin(), files.end());
      for (const fs::path& f : files) {
        if (Replay(f))
          ++replayed;
        else
          ok = false;
      }
    } else if (Replay(arg)) {
      ++replayed;
    } else {
      ok = false;
    }
  }
  std::fprintf(stderr, "%zu inputs replayed\n", replayed);
  return ok ? 0 : 1;
}
