// Who may run a backup sweep or a restore now. Two sweeps at once (the
// backup thread and the "Backup ahora" button) must never write the same
// file, and retention must never delete the file a restore is reading: the
// backup service enters the gate for each sweep and each restore.
//
// ProcessSweepGate serialises them within the process. A hosted
// installation with several servers on one database can put a gate across
// processes in its place (say, a PostgreSQL advisory lock) without touching
// the service.
#pragma once

#include <mutex>

namespace orvalis {

class SweepGate {
 public:
  virtual ~SweepGate() = default;
  // Waits until no other holder is inside, then enters. Throws only for a
  // failure of the gate itself (the sweep then ends with that error).
  virtual void enter() = 0;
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
