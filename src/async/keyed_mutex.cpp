#include "async/keyed_mutex.hpp"

#include <map>
#include <mutex>

namespace vv::async {

// The live mutexes by key. Each is owned by its holders and waiters only; the last one to let
// go removes its entry (unless the key has been given a new mutex in the meantime).
struct KeyedMutex::Table {
  mutable std::mutex mutex;
  std::map<std::string, std::weak_ptr<AsyncMutex<>>, std::less<>> mutexes;
};

KeyedMutex::KeyedMutex() : table_(std::make_shared<Table>()) {}
KeyedMutex::~KeyedMutex() = default;

std::shared_ptr<AsyncMutex<>> KeyedMutex::mutex_for(std::string key) {
  std::lock_guard lock(table_->mutex);
  auto& slot = table_->mutexes[key];
  if (auto live = slot.lock()) return live;
  // The deleter holds the table weakly: guards may outlive it.
  std::weak_ptr<Table> table = table_;
  std::shared_ptr<AsyncMutex<>> made(new AsyncMutex<>(),
                                     [table, key = std::move(key)](AsyncMutex<>* gone) {
                                       if (auto t = table.lock()) {
                                         std::lock_guard lock(t->mutex);
                                         auto it = t->mutexes.find(key);
                                         if (it != t->mutexes.end() && it->second.expired()) {
                                           t->mutexes.erase(it);
                                         }
                                       }
                                       delete gone;
                                     });
  slot = made;
  return made;
}

Task<KeyedMutex::Guard> KeyedMutex::lock(std::string key) {
  auto mutex = mutex_for(std::move(key));
  auto guard = co_await mutex->lock();
  co_return Guard(std::move(mutex), std::move(guard));
}

std::size_t KeyedMutex::size() const {
  std::lock_guard lock(table_->mutex);
  return table_->mutexes.size();
}

}  // namespace vv::async
