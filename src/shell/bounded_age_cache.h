// A keyed cache of values that are cheap to keep and dear to make (a
// database reading, a rendered answer), for callers that can accept a value
// up to a fixed age but must never get one older than a change they know
// of.
//
// Freshness: a kept value is given back while it is younger than `max_age`
// (measured from the moment its making began, so a slow make does not
// stretch the bound) and while it was made at a generation no older than
// the caller's. The generation is a counter the caller reads from whatever
// counts the changes it can see (writes made in this process, say) before
// asking: a change counted before the ask is never hidden by a value made
// before that change. Changes the caller cannot count (another process's)
// show once the kept value is older than `max_age`.
//
// Making: at most one make per key at a time, so a popular key costs one
// make per `max_age` however many callers ask. A caller that finds the key
// being made either takes the kept value, when only its age is past (its
// generation still fresh for the caller) and it is younger than twice
// `max_age`, so that nobody waits on a routine refresh; or else waits for
// that make and takes its value (when it is fresh for it). So a value
// older than `max_age` is given back only while its remaking is under way,
// and never one older than twice `max_age`. A make that throws keeps
// nothing; the exception reaches its own caller, and a waiting caller
// makes the value itself.
//
// Size: at most `max_keys` keys are kept; when a new key would pass that,
// every value older than `max_age` is dropped first, and if that is not
// enough, every value.
//
// Thread safety: every member may be called from any number of threads at
// once. `make` runs on the caller's thread without any lock of the cache
// held but the key's own making lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace orvalis {

template <typename V>
class BoundedAgeCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit BoundedAgeCache(std::chrono::steady_clock::duration max_age,
                           Clock clock = &std::chrono::steady_clock::now,
                           std::size_t max_keys = 4096)
      : max_age_(max_age), clock_(std::move(clock)), max_keys_(max_keys) {}
  BoundedAgeCache(const BoundedAgeCache&) = delete;
  BoundedAgeCache& operator=(const BoundedAgeCache&) = delete;

  // The value kept under `key` when it is fresh for `generation` (see
  // above), else the value `make()` gives, which is then kept.
  template <typename Make>
  V get(const std::string& key, std::uint64_t generation, Make&& make) {
    const std::shared_ptr<Slot> slot = slot_for(key);
    if (std::optional<V> kept = fresh(*slot, generation)) return std::move(*kept);
    std::unique_lock<std::mutex> making(slot->making, std::try_to_lock);
    if (!making.owns_lock()) {
      if (std::optional<V> kept = kept_while_remade(*slot, generation)) return std::move(*kept);
      making.lock();
    }
    // Whoever held the making lock before may have just made it.
    if (std::optional<V> kept = fresh(*slot, generation)) return std::move(*kept);
    const auto started = clock_();
    V value = make();
    std::lock_guard<std::mutex> lock(slot->mu);
    slot->value = value;
    slot->generation = generation;
    slot->made = started;
    return value;
  }

  // Forgets every kept value.
  void clear() {
    std::lock_guard<std::mutex> lock(map_mu_);
    slots_.clear();
  }

 private:
  struct Slot {
    std::mutex making;  // held while the value is being made
    std::mutex mu;      // guards the fields below, never held during a make
    std::optional<V> value;
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point made;
  };

  std::optional<V> fresh(Slot& slot, std::uint64_t generation) {
    std::lock_guard<std::mutex> lock(slot.mu);
    if (!slot.value || slot.generation < generation || clock_() - slot.made >= max_age_) {
      return std::nullopt;
    }
    return slot.value;
  }

  // The kept value for a caller that finds it being made again: only past
  // its age, and not past twice that.
  std::optional<V> kept_while_remade(Slot& slot, std::uint64_t generation) {
    std::lock_guard<std::mutex> lock(slot.mu);
    if (!slot.value || slot.generation < generation || clock_() - slot.made >= 2 * max_age_) {
      return std::nullopt;
    }
    return slot.value;
  }

  std::shared_ptr<Slot> slot_for(const std::string& key) {
    std::lock_guard<std::mutex> lock(map_mu_);
    if (auto it = slots_.find(key); it != slots_.end()) return it->second;
    if (slots_.size() >= max_keys_) drop_old();
    return slots_.emplace(key, std::make_shared<Slot>()).first->second;
  }

  // With map_mu_ held. A slot in use elsewhere lives on in its shared_ptr
  // and is simply no longer found.
  void drop_old() {
    const auto now = clock_();
    for (auto it = slots_.begin(); it != slots_.end();) {
      std::unique_lock<std::mutex> lock(it->second->mu, std::try_to_lock);
      const bool old =
          lock.owns_lock() && (!it->second->value || now - it->second->made >= max_age_);
      lock.unlock();
      it = old ? slots_.erase(it) : std::next(it);
    }
    if (slots_.size() >= max_keys_) slots_.clear();
  }

  const std::chrono::steady_clock::duration max_age_;
  const Clock clock_;
  const std::size_t max_keys_;
  std::mutex map_mu_;  // guards slots_, never held during a make
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
};

}  // namespace orvalis
