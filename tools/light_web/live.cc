#include "live.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

Live::Live(std::string log_file) : log_file_(std::move(log_file)) {}

Live::~Live() {
  Stop();
  std::unique_lock<std::mutex> lock(mutex_);
  if (follower_.joinable()) {
    const std::uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof(one)) < 0) {
    }
    lock.unlock();
    follower_.join();
    close(stop_fd_);
  }
}

void Live::Join() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (++pages_ > 1) {
    // The follower runs: the latest reading is there, or on its way.
    lock.unlock();
    Refresh();
    return;
  }
  // The first page: the latest reading now, then the follower. A follower
  // of a page that left a moment ago is let go first.
  if (follower_.joinable()) {
    const std::uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof(one)) < 0) {
    }
    std::thread old = std::move(follower_);
    lock.unlock();
    old.join();
    lock.lock();
    close(stop_fd_);
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  lock.unlock();
  Refresh();
  lock.lock();
  follower_ = std::thread(&Live::Follow, this, stop_fd_);
}

void Live::Leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--pages_ == 0 && follower_.joinable()) {
    // The follower ends now; the next Join (or the end) collects it.
    const std::uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof(one)) < 0) {
    }
  }
}

void Live::Refresh() {
  const Latest latest = LatestReading(log_file_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (latest.any != latest_.any || latest.reading.time_ms != latest_.reading.time_ms ||
      latest.reading.lux != latest_.reading.lux ||
      latest.reading.failed != latest_.reading.failed ||
      latest.reading.saturated != latest_.reading.saturated) {
    latest_ = latest;
    ++version_;
    changed_.notify_all();
  }
}

void Live::Follow(int stop_fd) {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // The directory: the live file is written, and renamed and made anew at
  // each rotation.
  const std::string directory = std::filesystem::path(log_file_).parent_path().string();
  if (watch >= 0) {
    inotify_add_watch(watch, directory.empty() ? "." : directory.c_str(),
                      IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE);
  }
  // What was written before the watch began.
  Refresh();
  pollfd fds[2] = {{stop_fd, POLLIN, 0}, {watch, POLLIN, 0}};
  char events[4096];
  // Without inotify (a kernel without it): a look every second.
  while (poll(fds, watch >= 0 ? 2 : 1, watch >= 0 ? -1 : 1000) >= 0) {
    if (fds[0].revents != 0) break;
    if (watch >= 0) {
      while (read(watch, events, sizeof(events)) > 0) {
      }
    }
    Refresh();
  }
  if (watch >= 0) close(watch);
}

std::string Live::Next(const std::string& sent, std::int64_t wait_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopped_) {
    const std::int64_t board_now = LogClockNowMs();
    std::string json = NowJson(latest_, board_now);
    if (json != sent) return json;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    // Nothing new: wait for a line, or for the moment the state changes by
    // itself (5 s after the last reading).
    const auto expires = now + std::chrono::milliseconds(std::clamp<std::int64_t>(
                                   NowJsonExpires(latest_, board_now) - board_now, 1, 3600000));
    const std::uint64_t version = version_;
    changed_.wait_until(lock, std::min(until, expires),
                        [&] { return stopped_ || version_ != version; });
  }
  return sent;
}

void Live::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

bool Live::stopped() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}
