// Handle values as the layer hands them out. Windows takes them from a free
// list, so a value just closed is the next one given (most recently freed
// first), not the lowest free one: code that keeps a closed value finds it
// naming another object at once.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

TEST(HandleValues, TheMostRecentlyFreedValueIsHandedOutFirst) {
  std::vector<HANDLE> events;
  for (int i = 0; i < 4; ++i) {
    events.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_NE(events.back(), nullptr);
  }
  // Closed lowest first: lowest-first reuse would give them back in that order.
  ASSERT_TRUE(CloseHandle(events[0]));
  ASSERT_TRUE(CloseHandle(events[1]));
  ASSERT_TRUE(CloseHandle(events[2]));
  const HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE third = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(first, events[2]);
  EXPECT_EQ(second, events[1]);
  EXPECT_EQ(third, events[0]);
  EXPECT_TRUE(SetEvent(events[3])) << "an open handle keeps its value";
  for (HANDLE h : {first, second, third, events[3]}) EXPECT_TRUE(CloseHandle(h));
}
