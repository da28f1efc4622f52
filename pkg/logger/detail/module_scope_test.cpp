#include "pkg/logger/detail/module_scope.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace velmora::logger::detail {
namespace {

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

char* MapPages(size_t pages, void* at = nullptr) {
  const int fixed = at != nullptr ? MAP_FIXED : 0;
  void* p =
      mmap(at, pages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | fixed, -1, 0);
  EXPECT_NE(p, MAP_FAILED);
  return static_cast<char*>(p);
}

bool IsMapped(const char* page) {
  unsigned char resident;
  // mincore fails with ENOMEM for an address that nothing maps.
  return mincore(const_cast<char*>(page), kPage, &resident) == 0;
}

TEST(MappingArenaTest, ReleaseUnmapsWhatTheScopeMappedAndKeptNothingElse) {
  MappingArena arena;
  char* a;
  char* b;
  {
    ModuleScope scope(0, &arena);
    a = MapPages(4);
    b = MapPages(2);
    munmap(a + kPage, 2 * kPage);  // a keeps its first and last page
  }
  EXPECT_EQ(arena.bytes(), 4 * kPage);
  // Outside the scope the freed middle is taken again, as any other part of the process might.
  char* reused = MapPages(2, a + kPage);
  ASSERT_EQ(reused, a + kPage);
  char* outside = MapPages(1);

  EXPECT_TRUE(arena.Release());
  EXPECT_EQ(arena.bytes(), 0u);
  EXPECT_FALSE(IsMapped(a));
  EXPECT_FALSE(IsMapped(a + 3 * kPage));
  EXPECT_FALSE(IsMapped(b));
  EXPECT_FALSE(IsMapped(b + kPage));
  EXPECT_TRUE(IsMapped(reused));
  EXPECT_TRUE(IsMapped(reused + kPage));
  EXPECT_TRUE(IsMapped(outside));
  munmap(reused, 2 * kPage);
  munmap(outside, kPage);
}

TEST(MappingArenaTest, OnlyTheScopedThreadIsRecorded) {
  MappingArena arena;
  char* other = nullptr;
  {
    ModuleScope scope(0, &arena);
    std::thread([&other] { other = MapPages(1); }).join();
  }
  EXPECT_EQ(arena.bytes(), 0u);
  EXPECT_TRUE(arena.Release());
  EXPECT_TRUE(IsMapped(other));
  munmap(other, kPage);
}

TEST(MappingArenaTest, FixedMappingOverARecordedOneIsCountedOnce) {
  MappingArena arena;
  char* a;
  {
    ModuleScope scope(0, &arena);
    a = MapPages(3);
    ASSERT_EQ(MapPages(2, a + kPage), a + kPage);
  }
  EXPECT_EQ(arena.bytes(), 3 * kPage);
  EXPECT_TRUE(arena.Release());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(IsMapped(a + i * kPage)) << "page " << i;
}

TEST(MappingArenaTest, AdjacentMappingsJoinAndAnUnmappingAcrossThemSplitsThem) {
  // Four free pages in a row: reserved, then handed back.
  char* area = MapPages(4);
  munmap(area, 4 * kPage);
  MappingArena arena;
  {
    ModuleScope scope(0, &arena);
    ASSERT_EQ(MapPages(2, area + 2 * kPage), area + 2 * kPage);
    ASSERT_EQ(MapPages(2, area), area);
    munmap(area + kPage, 2 * kPage);  // the end of one and the start of the other
  }
  EXPECT_EQ(arena.bytes(), 2 * kPage);
  char* reused = MapPages(2, area + kPage);
  EXPECT_TRUE(arena.Release());
  EXPECT_FALSE(IsMapped(area));
  EXPECT_FALSE(IsMapped(area + 3 * kPage));
  EXPECT_TRUE(IsMapped(reused));
  EXPECT_TRUE(IsMapped(reused + kPage));
  munmap(reused, 2 * kPage);
}

std::vector<std::string> ListedModules() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* p) {
        static_cast<std::vector<std::string>*>(p)->push_back(info->dlpi_name);
        return 0;
      },
      &names);
  return names;
}

std::string ModuleName(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

TEST(ModuleScopeTest, ListsOnlyTheModuleHoldingTheAddress) {
  const std::vector<std::string> all = ListedModules();
  ASSERT_GT(all.size(), 2u);
  EXPECT_EQ(all[0], "") << "the program comes first, without a name";

  const auto in_libc = reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, "qsort"));
  ASSERT_NE(in_libc, 0u);
  const int on_stack = 0;
  const struct {
    std::string name;
    uintptr_t address;
    std::vector<std::string> want;
  } cases[] = {
      {"the program", reinterpret_cast<uintptr_t>(&ListedModules), {""}},
      {"the C library", in_libc, {ModuleName(reinterpret_cast<const void*>(in_libc))}},
      {"no module", reinterpret_cast<uintptr_t>(&on_stack), {}},
  };
  for (const auto& c : cases) {
    ModuleScope scope(c.address, nullptr);
    EXPECT_EQ(ListedModules(), c.want) << c.name;
  }
  EXPECT_EQ(ListedModules(), all) << "the scope's end lists every module again";
}

TEST(ModuleScopeTest, ModuleStartTellsModulesApart) {
  const auto program = ModuleStart(reinterpret_cast<uintptr_t>(&ListedModules));
  const auto libc = ModuleStart(reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, "qsort")));
  const int on_stack = 0;
  EXPECT_NE(program, 0u);
  EXPECT_NE(libc, 0u);
  EXPECT_NE(program, libc);
  EXPECT_LE(program, reinterpret_cast<uintptr_t>(&ListedModules));
  EXPECT_EQ(ModuleStart(reinterpret_cast<uintptr_t>(&ModuleName)), program);
  EXPECT_EQ(ModuleStart(reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, "memcpy"))), libc);
  EXPECT_EQ(ModuleStart(reinterpret_cast<uintptr_t>(&on_stack)), 0u);
}

}  // namespace
}  // namespace velmora::logger::detail
