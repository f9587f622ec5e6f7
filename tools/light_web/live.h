#ifndef LIGHT_TEST_TOOLS_LIGHT_WEB_LIVE_H_
#define LIGHT_TEST_TOOLS_LIGHT_WEB_LIVE_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "data.h"

// The reading as the tool logs it, for the pages that are open: while at
// least one is, a thread follows the log (inotify on its directory, so it
// wakes for the tool's writes and rotations only); while none is, nothing
// runs.
class Live {
 public:
  explicit Live(std::string log_file);
  ~Live();
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  // A page that follows the reading comes and goes.
  void Join();
  void Leave();
  // The state to send next: NowJson of the latest reading, once it differs
  // from `sent`. Waits for it until about `wait_ms`, and returns `sent`
  // unchanged when nothing changed by then or when Stop was called.
  std::string Next(const std::string& sent, std::int64_t wait_ms);
  // Wakes every waiter for good: the server stops.
  void Stop();
  bool stopped();

 private:
  void Follow(int stop_fd);
  void Refresh();

  const std::string log_file_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int pages_ = 0;
  bool stopped_ = false;
  Latest latest_;
  std::uint64_t version_ = 0;
  std::thread follower_;
  int stop_fd_ = -1;  // an eventfd that ends the follower
};

#endif  // LIGHT_TEST_TOOLS_LIGHT_WEB_LIVE_H_
