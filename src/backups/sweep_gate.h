// Who may run a backup sweep or a restore now. Two sweeps at once (the
// backup thread and the "Backup ahora" button) must never write the same
// file, and retention must never delete the file a restore is reading: the
// backup service enters the gate for each sweep and each restore.
//
// ProcessSweepGate serialises them within the process. Several servers on
// one PostgreSQL database put a gate across processes in its place
// (PostgresSweepGate, an advisory lock) without touching the service.
#pragma once

#include <mutex>

namespace orvalis {

class SweepGate {
 public:
  virtual ~SweepGate() = default;
  // Waits until no other holder is inside, then enters. Throws only for a
  // failure of the gate itself (the sweep then ends with that error).
  virtual void enter() = 0;
  // For a sweep that another server may already be making (the timer's):
  // waits for holders in this process like enter(), but answers false at
  // once, without entering, when the holder is another process. True: the
  // gate was entered and leave() must follow. Throws like enter().
  virtual bool enter_unless_held_elsewhere() {
    enter();
    return true;
  }
  virtual void leave() noexcept = 0;

  // Holds the gate for one scope.
  class Held {
   public:
    explicit Held(SweepGate& gate) : gate_(gate) { gate_.enter(); }
    ~Held() { gate_.leave(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    SweepGate& gate_;
  };
};

// One holder at a time in this process; waiters enter in no fixed order.
// Thread-safe; must outlive every service that uses it.
class ProcessSweepGate final : public SweepGate {
 public:
  void enter() override { mutex_.lock(); }
  void leave() noexcept override { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

}  // namespace orvalis
