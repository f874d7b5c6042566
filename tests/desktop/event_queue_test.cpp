// Page events reach the listeners one at a time in the page's order, and none
// runs once the queue is closed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "desktop/window_logic.h"

namespace velkor::desktop {
namespace {

using namespace std::chrono_literals;

TEST(EventQueue, ListenersSeeEventsInOrderOneAtATime) {
  EventListeners listeners;
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<int> inside{0}, overlap{0};
  std::minstd_rand rng(7);
  listeners.on("app:status", [&](const json::Json& data) {
    if (inside.fetch_add(1) != 0) ++overlap;
    // Uneven handling times: a thread per event would reorder them.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(data[0].get<std::string>());
    }
    --inside;
  });
  EventQueue queue(listeners);
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    sent.push_back(i % 2 ? "disconnected" : "connected");
    sent.back() += std::to_string(i);
    ASSERT_TRUE(queue.post("app:status", json::Json::array({sent.back()})));
  }
  std::atomic<bool> last{false};
  ASSERT_TRUE(queue.post("app:status", json::Json::array({"end"}), [&] { last = true; }));
  for (int i = 0; i < 500 && !last; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(last);
  sent.push_back("end");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen, sent);
  EXPECT_EQ(overlap.load(), 0);
}

TEST(EventQueue, CloseWaitsForTheRunningListenerAndDropsTheRest) {
  EventListeners listeners;
  std::atomic<bool> started{false};
  std::atomic<int> finished{0};
  listeners.on("slow", [&](const json::Json&) {
    started = true;
    std::this_thread::sleep_for(200ms);
    ++finished;
  });
  int doneCalls = 0;
  {
    EventQueue queue(listeners);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.post("slow", json::Json::array(), [&] { ++doneCalls; }));
    while (!started) std::this_thread::sleep_for(1ms);
    queue.close();
    EXPECT_EQ(finished.load(), 1);  // the running one ended before close returned
    EXPECT_EQ(doneCalls, 3);        // the dropped ones are answered too
    EXPECT_FALSE(queue.post("slow", json::Json::array()));
  }
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(finished.load(), 1);
}

}  // namespace
}  // namespace velkor::desktop
