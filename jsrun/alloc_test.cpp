// The count of an instance's engine allocations, taken as the engine allocates: what the
// engine's own allocation calls (JS_malloc, JS_realloc, JS_free) do to the instance's account,
// on its thread and on others.
#include <memory>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/format.h"
#include "jsrun/alloc.h"
#include "jsrun/jsrun.h"
#include "jsrun/mozjs.h"

namespace velqor::jsrun {
namespace {

using ::testing::HasSubstr;

class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_FALSE(Init()) << "engine start failed"; }
  void TearDown() override { Shutdown(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

constexpr size_t kCap = size_t{128} << 20;

std::unique_ptr<Vm> NewVm() {
  auto vm = Vm::Create();
  EXPECT_TRUE(vm.ok()) << vm.error().Text();
  return vm.ok() ? std::move(*vm) : nullptr;
}

// What the instance's account holds now, read on its thread.
size_t Held(Vm& vm) {
  size_t held = 0;
  vm.Exec([&](JSContext*) { held = alloc::Held(alloc::Bound()); });
  return held;
}

TEST(AllocCountTest, TheEngineLibrarysImportsAreRewritten) {
  EXPECT_TRUE(alloc::Installed());
  EXPECT_FALSE(alloc::Install());
  // Threads that are no instance's count nothing.
  EXPECT_EQ(alloc::Bound(), nullptr);
}

// Each piece counts what it takes from the allocator, the few bytes of its owner's record
// included, from the moment it is made until it is freed, whatever its size; a piece grown or
// shrunk counts its new size.
TEST(AllocCountTest, PiecesOfEverySizeCountUntilFreed) {
  auto vm = NewVm();
  ASSERT_TRUE(vm);
  EXPECT_GT(Held(*vm), 0u) << "the instance's own tables count too";
  for (size_t n : {size_t{1}, size_t{24}, size_t{100}, size_t{4096}, size_t{65536} + 3,
                   alloc::kRefusableBytes, size_t{16} << 20, size_t{48} << 20}) {
    SCOPED_TRACE(n);
    vm->Exec([&](JSContext* cx) {
      alloc::Account* a = alloc::Bound();
      ASSERT_NE(a, nullptr);
      const size_t before = alloc::Held(a);
      void* p = JS_malloc(cx, n);
      ASSERT_NE(p, nullptr);
      // Pages of a large piece are not touched: it counts for what it asked all the same.
      const size_t held = alloc::Held(a) - before;
      EXPECT_GE(held, n + alloc::kRecordBytes);
      EXPECT_LE(held, n + alloc::kRecordBytes + 4096 + n / 64);
      // A piece grown to twice its size, then shrunk to a quarter.
      void* q = JS_realloc(cx, p, n, 2 * n);
      if (!q) JS_free(cx, p);
      ASSERT_NE(q, nullptr);
      EXPECT_GE(alloc::Held(a) - before, 2 * n + alloc::kRecordBytes);
      void* r = JS_realloc(cx, q, 2 * n, n / 4 + 1);
      if (!r) JS_free(cx, q);
      ASSERT_NE(r, nullptr);
      EXPECT_LE(alloc::Held(a) - before, n / 4 + 1 + alloc::kRecordBytes + 4096 + n / 64);
      JS_free(cx, r);
      EXPECT_EQ(alloc::Held(a), before);
    });
  }
}

// The engine's helper threads free what an instance's script allocated: the piece is credited
// to the instance that allocated it, not to the thread that frees it or to another instance.
TEST(AllocCountTest, FreesOnAnotherThreadAreCreditedToTheOwner) {
  auto one = NewVm();
  auto other = NewVm();
  ASSERT_TRUE(one && other);
  constexpr size_t kPiece = size_t{8} << 20;
  std::vector<void*> pieces;
  const size_t one_before = Held(*one);
  one->Exec([&](JSContext* cx) {
    for (int i = 0; i < 4; ++i) pieces.push_back(JS_malloc(cx, kPiece));
  });
  for (void* p : pieces) ASSERT_NE(p, nullptr);
  EXPECT_GE(Held(*one), one_before + 4 * kPiece);
  const size_t other_before = Held(*other);
  // Two on a plain thread, two on the other instance's thread.
  std::thread([&] {
    JS_free(nullptr, pieces[0]);
    JS_free(nullptr, pieces[1]);
  }).join();
  other->Exec([&](JSContext* cx) {
    JS_free(cx, pieces[2]);
    JS_free(cx, pieces[3]);
  });
  EXPECT_EQ(Held(*one), one_before);
  EXPECT_EQ(Held(*other), other_before);
}

// The engine headers' inline helpers compile into our own code: their js_free is a plain free
// of what the engine allocated (their js_malloc calls into the engine library), and it is
// credited all the same.
TEST(AllocCountTest, FreesByTheEngineHeadersInlineHelpersAreCredited) {
  auto vm = NewVm();
  ASSERT_TRUE(vm);
  vm->Exec([&](JSContext*) {
    alloc::Account* a = alloc::Bound();
    const size_t before = alloc::Held(a);
    void* p = js_malloc(4096);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(alloc::Held(a) - before, size_t{4096});
    js_free(p);
    EXPECT_EQ(alloc::Held(a), before);
  });
}

// A piece that would pass the cap: a large one is refused (the engine reports an out-of-memory
// the script sees); a small one, which the engine may need without fail, is granted and counted,
// and the next run ends as out of memory at its first interrupt check while the pieces are held.
TEST(AllocCountTest, APieceOverTheCapIsRefusedWhenLargeAndEndsTheRunWhenSmall) {
  auto vm = NewVm();
  ASSERT_TRUE(vm);
  ASSERT_FALSE(vm->Load("function handler(){ return 1 }", std::chrono::seconds(30)));
  std::vector<void*> small;
  vm->Exec([&](JSContext* cx) {
    alloc::Account* a = alloc::Bound();
    const size_t before = alloc::Held(a);
    EXPECT_EQ(JS_malloc(cx, kCap), nullptr);
    EXPECT_EQ(alloc::Held(a), before);
    EXPECT_TRUE(alloc::Over(a));
    alloc::ClearOver(a);
    // Small pieces up to the cap and past it: every one is granted.
    constexpr size_t kSmall = alloc::kRefusableBytes / 2;
    while (!alloc::Over(a) && small.size() < 2 * kCap / kSmall) {
      void* p = JS_malloc(cx, kSmall);
      ASSERT_NE(p, nullptr) << alloc::Held(a);
      small.push_back(p);
    }
    EXPECT_TRUE(alloc::Over(a));
    EXPECT_LT(alloc::Held(a), kCap + kSmall + 4096);
    // Further small ones are granted too, until the count alone is past the cap: the run's
    // collections may give back more of the heap than the last piece went over by.
    while (alloc::Held(a) <= kCap && small.size() < 4 * kCap / kSmall) {
      void* more = JS_malloc(cx, kSmall);
      ASSERT_NE(more, nullptr) << alloc::Held(a);
      small.push_back(more);
    }
    EXPECT_GT(alloc::Held(a), kCap);
    // A large one past the cap is still refused.
    EXPECT_EQ(JS_malloc(cx, 2 * alloc::kRefusableBytes), nullptr);
  });
  auto got = vm->Call(Context(), {}, std::chrono::seconds(30));
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Text(), HasSubstr("out of memory"));
  EXPECT_TRUE(vm->Spoiled());
  vm->Exec([&](JSContext* cx) {
    for (void* p : small) JS_free(cx, p);
  });
}

// Past the cap by garbage only: a collection frees it, and the run goes on.
TEST(AllocCountTest, GarbagePastTheCapIsCollectedNotCountedAgainstTheRun) {
  auto vm = NewVm();
  ASSERT_TRUE(vm);
  ASSERT_FALSE(vm->Load("function handler(){ var n = 0; for (var k = 0; k < 12; k++) { var a = [];"
                        " for (var i = 0; i < 512; i++) a.push(new Float64Array(8192)); n += a.length } return n }",
                        std::chrono::seconds(60)));
  auto got = vm->Call(Context(), {}, std::chrono::seconds(60));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, 12 * 512);
  EXPECT_FALSE(vm->Spoiled());
}

}  // namespace
}  // namespace velqor::jsrun
