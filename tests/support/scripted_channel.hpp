// A scripted IM channel for the gateway's tests: `connect` answers as scripted, `listen` pushes
// the messages a test hands it (or fails as scripted), `send` records what it was given.
// Waits for recorded sends use a condition variable, never a spin.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/channel.hpp"
#include "gateway/channel.hpp"

namespace vv::test_support {

// Two locks split the state: mutex_ guards the scripts, inbox_, sent_ and listening_ and pairs
// with changed_ for the waits below, while status_mutex_ guards only status_, so status() never
// waits on a listen or send in progress.
class ScriptedChannel final : public gateway::Channel {
 public:
  explicit ScriptedChannel(std::string name) : name_(std::move(name)) {}

  // Scripts.
  void fail_next_connects(int count, std::string text) {
    std::lock_guard lock(mutex_);
    // Each connect uses up one failure, so fail_next_connects(2, "x") makes the next two connects
    // answer "x" with an error status and the third succeed.
    connect_failures_ = count;
    connect_error_ = std::move(text);
  }
  // Failures come before the stop flag: a listen that is stopped may still fail.
  void fail_next_listens(int count, std::string text) {
    {
      std::lock_guard lock(mutex_);
      listen_failures_ = count;
      listen_error_ = std::move(text);
    }
    // Setting wake_ lets a listen_loop parked on it re-check at once and return the scripted
    // failure, rather than waiting for the next pushed message.
    wake_.set();
  }
  void fail_sends(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    send_error_ = std::move(text);
  }
  void set_media_limit(std::uint64_t bytes) { media_limit_ = bytes; }
  // Hands `listen` one platform message.
  void push(gateway::InboundMessage message) {
    {
      std::lock_guard lock(mutex_);
      inbox_.push_back(std::move(message));
    }
    wake_.set();
  }
  // While set, `listen` ignores the stop flag (a long poll still in flight).
  void hold_listen(bool hold) {
    // held_ is atomic and set without mutex_, so wake_ is set to make a parked loop read the new
    // value.
    held_ = hold;
    wake_.set();
  }

  // What happened.
  std::vector<gateway::OutboundMessage> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Waits until `count` messages were sent; false after `limit`.
  bool wait_sent(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    // The predicate runs under mutex_, and send notifies changed_ after each recorded message, so
    // this waits without polling; it answers false when `limit` passes with fewer than `count`
    // sends.
    return changed_.wait_for(lock, limit, [&] { return sent_.size() >= count; });
  }
  int connects() const { return connects_; }
  int listens() const { return listens_; }
  bool wait_listening(bool want, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    // listening_ changes only in set_listening, which notifies changed_, so a waiter sees both the
    // start and the end of each listen.
    return changed_.wait_for(lock, limit, [&] { return listening_ == want; });
  }

  // The channel.
  std::string name() const override { return name_; }
  async::Task<Result> connect() override {
    ++connects_;
    // Clearing the flag lets a channel that was stopped or disconnected listen again after it
    // reconnects.
    stop_ = false;
    std::optional<std::string> error;
    {
      std::lock_guard lock(mutex_);
      if (connect_failures_ > 0) {
        --connect_failures_;
        error = connect_error_;
      }
    }
    // The error was copied out under mutex_, so set_status takes status_mutex_ with no other lock
    // held and the two mutexes never nest.
    if (error) {
      set_status(gateway::ChannelStatus::error(*error));
      co_return std::unexpected(gateway::GatewayError{*error});
    }
    set_status({gateway::ChannelStatus::Kind::kConnected, {}});
    co_return Result{};
  }
  async::Task<Result> disconnect() override {
    stop_ = true;
    set_status({});
    co_return Result{};
  }
  async::Task<Result> send(const gateway::OutboundMessage& message) override {
    // Not a coroutine: the message is recorded under the lock at the moment send is called, and
    // the caller gets an already-made task from ok() or fail().
    std::lock_guard lock(mutex_);
    if (send_error_) return fail(*send_error_);
    sent_.push_back(message);
    changed_.notify_all();
    return ok();
  }
  async::Task<Result> listen(gateway::InboundQueue::Sender queue) override {
    ++listens_;
    // listening_ stays true for the whole of listen_loop, so wait_listening(false) tells a test
    // that listen has returned.
    set_listening(true);
    Result out = co_await listen_loop(std::move(queue));
    set_listening(false);
    co_return out;
  }
  gateway::ChannelStatus status() const override {
    std::lock_guard lock(status_mutex_);
    return status_;
  }
  async::Task<bool> health_check() override { co_return true; }
  std::uint64_t media_limit() const override { return media_limit_; }
  void request_stop() override {
    // The loop sees the stop on its next pass unless scripted failures remain or the listen is
    // held.
    stop_ = true;
    wake_.set();
  }

 private:
  static async::Task<Result> ok() { co_return Result{}; }
  static async::Task<Result> fail(std::string text) {
    co_return std::unexpected(gateway::GatewayError{std::move(text)});
  }
  void set_status(gateway::ChannelStatus status) {
    std::lock_guard lock(status_mutex_);
    status_ = std::move(status);
  }
  void set_listening(bool on) {
    std::lock_guard lock(mutex_);
    listening_ = on;
    changed_.notify_all();
  }
  async::Task<Result> listen_loop(gateway::InboundQueue::Sender queue) {
    for (;;) {
      std::optional<gateway::InboundMessage> next;
      std::optional<std::string> failure;
      {
        std::lock_guard lock(mutex_);
        // Order of checks: scripted failures first, then the stop flag, then the inbox; while
        // held_ is set, failures and stop are both skipped and only messages are delivered.
        if (listen_failures_ > 0 && !held_) {
          --listen_failures_;
          failure = listen_error_;
        } else if (stop_ && !held_) {
          co_return Result{};
        } else if (!inbox_.empty()) {
          next = std::move(inbox_.front());
          inbox_.pop_front();
        }
      }
      // The failure is returned after the lock scope has ended, so no lock is held when the listen
      // finishes.
      if (failure) co_return std::unexpected(gateway::GatewayError{*failure});
      if (next) {
        // When the queue's send answers false the listen ends with success rather than an error.
        if (!co_await queue.send(std::move(*next))) co_return Result{};
        continue;
      }
      // Nothing to do: sleeps until push, fail_next_listens, hold_listen or request_stop sets
      // wake_.
      co_await wake_.wait();
    }
  }

  std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  mutable std::mutex status_mutex_;
  gateway::ChannelStatus status_;
  // These atomics are read and written outside mutex_ by the test thread and the channel's tasks.
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::atomic<std::uint64_t> media_limit_{gateway::kDefaultMediaLimit};
  std::atomic<int> connects_{0};
  std::atomic<int> listens_{0};
  // Guarded by mutex_, unlike the atomics above.
  bool listening_ = false;
  int connect_failures_ = 0;
  std::string connect_error_;
  int listen_failures_ = 0;
  std::string listen_error_;
  std::optional<std::string> send_error_;
  std::deque<gateway::InboundMessage> inbox_;
  std::vector<gateway::OutboundMessage> sent_;
  async::Signal wake_;
};

}  // namespace vv::test_support
