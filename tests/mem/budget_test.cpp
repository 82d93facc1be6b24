#include "mem/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace qel::mem {
namespace {

TEST(BudgetTest, GrantsHoldTheirBytesUntilGivenBackOnce) {
  Budget budget(100);
  std::optional<Budget::Grant> a = budget.TryReserve(60);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytes(), 60u);
  EXPECT_EQ(budget.held(), 60u);
  {
    std::optional<Budget::Grant> b = budget.TryReserve(40);
    ASSERT_TRUE(b);
    EXPECT_EQ(budget.held(), 100u);
    Budget::Grant moved = std::move(*b);  // the moved-from grant gives nothing back
    b.reset();
    EXPECT_EQ(budget.held(), 100u);
  }
  EXPECT_EQ(budget.held(), 60u);
  Budget::Grant other = std::move(*a);
  other = Budget::Grant();  // assigning over a grant gives its bytes back
  EXPECT_EQ(budget.held(), 0u);
  a.reset();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(BudgetTest, TryRefusesPastTheCapacityAndWhileOthersWait) {
  Budget budget(100);
  EXPECT_FALSE(budget.TryReserve(101)) << "more than the whole budget";
  auto most = budget.TryReserve(100);
  ASSERT_TRUE(most);
  EXPECT_FALSE(budget.TryReserve(1));
  most->Reset();
  auto some = budget.TryReserve(70);
  ASSERT_TRUE(some);
  bool granted = false;
  budget.Reserve(50, [&](Budget::Grant) { granted = true; });
  EXPECT_FALSE(granted);
  // 30 would fit, but a waiter is ahead: trying never passes it.
  EXPECT_FALSE(budget.TryReserve(30));
  // Charged bytes are taken whatever the room, and count against the rest.
  Budget::Grant charged = budget.Charge(500);
  EXPECT_EQ(budget.held(), 570u);
  some->Reset();
  EXPECT_FALSE(granted) << "charged bytes still fill the budget";
  charged.Reset();
  EXPECT_TRUE(granted);
  EXPECT_EQ(budget.held(), 0u) << "the waiter dropped its grant";
}

TEST(BudgetTest, WaitersAreGrantedInOrderWithoutPassingTheFirst) {
  Budget budget(100);
  auto held = budget.TryReserve(90);
  ASSERT_TRUE(held);
  std::vector<int> order;
  std::vector<Budget::Grant> grants;
  const auto keep = [&](int id) {
    return [&, id](Budget::Grant g) {
      order.push_back(id);
      grants.push_back(std::move(g));
    };
  };
  budget.Reserve(50, keep(1));
  budget.Reserve(5, keep(2));    // fits now, but the first waits
  budget.Reserve(200, keep(3));  // past the capacity: runs alone
  budget.Reserve(10, keep(4));
  const Budget::Ticket cancelled = budget.Reserve(1, keep(5));
  EXPECT_EQ(budget.waiting(), 5u);
  EXPECT_TRUE(budget.Cancel(cancelled));
  EXPECT_TRUE(order.empty());

  // Giving back what the callbacks kept grants the next ones, which keep theirs.
  const auto give_back = [&] { std::vector<Budget::Grant>(std::move(grants)).clear(); };
  held->Reset();  // room for 1 and 2; 3 waits for them to end
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(budget.held(), 55u);
  give_back();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(budget.held(), 200u);
  give_back();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  give_back();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_FALSE(budget.Cancel(cancelled)) << "a ticket is cancelled once";
}

TEST(BudgetTest, CancellingTheFirstWaiterLetsTheNextThrough) {
  Budget budget(10);
  auto held = budget.TryReserve(8);
  ASSERT_TRUE(held);
  int granted = 0;
  std::optional<Budget::Grant> kept;
  const Budget::Ticket big = budget.Reserve(9, [&](Budget::Grant) { ++granted; });
  budget.Reserve(2, [&](Budget::Grant g) {
    ++granted;
    kept = std::move(g);
  });
  EXPECT_EQ(granted, 0);
  EXPECT_TRUE(budget.Cancel(big));
  EXPECT_EQ(granted, 1);
  ASSERT_TRUE(kept);
  EXPECT_EQ(budget.held(), 10u);
}

// A holder that needs more to finish goes before those that hold nothing yet
// (they could otherwise wait for the room it holds), behind earlier such
// holders only; the most held at once is kept.
TEST(BudgetTest, ReservationsForMoreGoAheadOfNewOnes) {
  Budget budget(100);
  auto first_part = budget.TryReserve(60);
  ASSERT_TRUE(first_part);
  std::vector<int> order;
  std::vector<Budget::Grant> grants;
  const auto keep = [&](int id) {
    return [&, id](Budget::Grant g) {
      order.push_back(id);
      grants.push_back(std::move(g));
    };
  };
  budget.Reserve(50, keep(1));                 // holds nothing yet: waits
  budget.Reserve(30, keep(2), /*more=*/true);  // fits beside the 60: at once
  EXPECT_EQ(order, (std::vector<int>{2}));
  budget.Reserve(20, keep(3), /*more=*/true);  // ahead of 1, though it waits
  budget.Reserve(5, keep(4), /*more=*/true);   // behind 3, which asked first
  EXPECT_EQ(order, (std::vector<int>{2}));
  first_part->Reset();  // 40 free of 100: 3 and 4 fit, then 1 does not
  EXPECT_EQ(order, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(budget.held(), 55u);
  std::vector<Budget::Grant>(std::move(grants)).clear();
  EXPECT_EQ(order, (std::vector<int>{2, 3, 4, 1}));
  EXPECT_EQ(budget.peak(), 90u) << "60 + 30, the most held at once";
}

// Callbacks run with no lock held: one that reserves or releases again works.
TEST(BudgetTest, ACallbackMayReserveAgain) {
  Budget budget(10);
  auto held = budget.TryReserve(10);
  ASSERT_TRUE(held);
  std::optional<Budget::Grant> second;
  budget.Reserve(6, [&](Budget::Grant first) {
    first.Reset();
    second = budget.TryReserve(10);
  });
  held->Reset();
  ASSERT_TRUE(second);
  EXPECT_EQ(budget.held(), 10u);
}

TEST(BudgetTest, ManyThreadsNeverHoldMoreThanTheCapacity) {
  constexpr std::uint64_t kCapacity = 1000;
  Budget budget(kCapacity);
  std::atomic<std::uint64_t> in_use{0}, most{0};
  std::atomic<int> callbacks{0};
  const auto use = [&](std::uint64_t bytes) {
    const std::uint64_t now = in_use.fetch_add(bytes) + bytes;
    std::uint64_t seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    in_use.fetch_sub(bytes);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::uint64_t bytes = 1 + (t * 131 + i * 17) % 300;
        if (i % 2 == 0) {
          if (auto g = budget.TryReserve(bytes)) use(bytes);
        } else {
          budget.Reserve(bytes, [&, bytes](Budget::Grant) {
            use(bytes);
            callbacks.fetch_add(1);
          });
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(callbacks.load(), 8 * 1000) << "every waiter was granted in the end";
  EXPECT_LE(most.load(), kCapacity);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
}  // namespace qel::mem
