// The bounded-age cache on a clock of the test's own: when a kept value is
// given back and when it is made again, what a failing make leaves, and
// one make for many callers of one key.
#include "shell/bounded_age_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvalis {
namespace {

using namespace std::chrono_literals;

struct RelojDePrueba {
  std::chrono::steady_clock::time_point ahora{};
  BoundedAgeCache<std::string>::Clock reloj() {
    return [this] { return ahora; };
  }
};

TEST(BoundedAgeCacheTest, KeepsAValueWhileItIsYoungAndNoNewerChangeIsKnown) {
  struct Caso {
    const char* nombre;
    std::chrono::milliseconds despues;
    std::uint64_t generacion;  // the second caller's; the value was made at 5
    bool rehecho;
  };
  const Caso casos[] = {
      {"same moment, same generation", 0ms, 5, false},
      {"just under the age", 999ms, 5, false},
      {"exactly the age", 1000ms, 5, true},
      {"older generation asks", 500ms, 4, false},
      {"a change the value predates", 0ms, 6, true},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    RelojDePrueba reloj;
    BoundedAgeCache<std::string> cache(1s, reloj.reloj());
    int hechos = 0;
    auto hacer = [&] { return "v" + std::to_string(++hechos); };
    EXPECT_EQ(cache.get("k", 5, hacer), "v1");
    reloj.ahora += c.despues;
    EXPECT_EQ(cache.get("k", c.generacion, hacer), c.rehecho ? "v2" : "v1");
    // Keys are apart: another key is made on its own.
    EXPECT_EQ(cache.get("otra", 5, hacer), c.rehecho ? "v3" : "v2");
  }
}

TEST(BoundedAgeCacheTest, AgeCountsFromWhenTheMakeBegan) {
  RelojDePrueba reloj;
  BoundedAgeCache<std::string> cache(1s, reloj.reloj());
  // A make that takes 800 ms of the clock: its value is already 800 ms old.
  EXPECT_EQ(cache.get("k", 0,
                      [&] {
                        reloj.ahora += 800ms;
                        return std::string("lento");
                      }),
            "lento");
  reloj.ahora += 300ms;
  EXPECT_EQ(cache.get("k", 0, [] { return std::string("nuevo"); }), "nuevo");
}

TEST(BoundedAgeCacheTest, AFailedMakeKeepsNothingAndTheNextCallerMakesIt) {
  RelojDePrueba reloj;
  BoundedAgeCache<std::string> cache(1s, reloj.reloj());
  EXPECT_EQ(cache.get("k", 0, [] { return std::string("viejo"); }), "viejo");
  reloj.ahora += 2s;
  EXPECT_THROW(cache.get("k", 0, []() -> std::string { throw std::runtime_error("caida"); }),
               std::runtime_error);
  // The stale value is not brought back by the failure.
  EXPECT_EQ(cache.get("k", 0, [] { return std::string("nuevo"); }), "nuevo");
}

TEST(BoundedAgeCacheTest, ManyCallersOfOneKeyShareOneMake) {
  RelojDePrueba reloj;  // never moves: whoever comes later finds the value fresh
  BoundedAgeCache<std::string> cache(1s, reloj.reloj());
  std::atomic<int> hechos{0};
  std::atomic<bool> salir{false};
  std::vector<std::thread> hilos;
  std::vector<std::string> vistos(16);
  for (std::size_t i = 0; i < vistos.size(); ++i) {
    hilos.emplace_back([&, i] {
      vistos[i] = cache.get("k", 0, [&] {
        ++hechos;
        // Held until every thread has started, so the others meet a make
        // in progress.
        while (!salir.load()) std::this_thread::yield();
        return std::string("unico");
      });
    });
  }
  while (hechos.load() == 0) std::this_thread::yield();
  salir = true;
  for (std::thread& h : hilos) h.join();
  EXPECT_EQ(hechos.load(), 1);
  for (const std::string& v : vistos) EXPECT_EQ(v, "unico");
}

TEST(BoundedAgeCacheTest, WhileAKeyIsRemadeOthersTakeTheKeptValueUnlessAChangeIsKnown) {
  RelojDePrueba reloj;
  BoundedAgeCache<std::string> cache(1s, reloj.reloj());
  EXPECT_EQ(cache.get("k", 0, [] { return std::string("v1"); }), "v1");
  reloj.ahora += 1500ms;  // past its age, within twice its age

  std::atomic<bool> haciendo{false};
  std::atomic<bool> salir{false};
  std::string rehecho;
  std::thread remake([&] {
    rehecho = cache.get("k", 0, [&] {
      haciendo = true;
      while (!salir.load()) std::this_thread::yield();
      return std::string("v2");
    });
  });
  while (!haciendo.load()) std::this_thread::yield();
  // Same generation: the kept value, without waiting for the remake.
  EXPECT_EQ(cache.get("k", 0, [] { return std::string("no"); }), "v1");
  // A change the kept value predates: never the kept value. This caller
  // waits for the remake, which predates the change too, and makes its own.
  std::string con_cambio;
  std::thread cambio([&] { con_cambio = cache.get("k", 1, [] { return std::string("v3"); }); });
  salir = true;
  remake.join();
  cambio.join();
  EXPECT_EQ(rehecho, "v2");
  EXPECT_EQ(con_cambio, "v3");
}

TEST(BoundedAgeCacheTest, AValueTwiceItsAgeIsNeverGivenBackEvenDuringARemake) {
  RelojDePrueba reloj;
  BoundedAgeCache<std::string> cache(1s, reloj.reloj());
  EXPECT_EQ(cache.get("k", 0, [] { return std::string("v1"); }), "v1");
  reloj.ahora += 2s;
  std::atomic<bool> haciendo{false};
  std::atomic<bool> salir{false};
  std::thread remake([&] {
    cache.get("k", 0, [&] {
      haciendo = true;
      while (!salir.load()) std::this_thread::yield();
      return std::string("v2");
    });
  });
  while (!haciendo.load()) std::this_thread::yield();
  std::string visto;
  std::thread espera([&] { visto = cache.get("k", 0, [] { return std::string("v3"); }); });
  salir = true;
  remake.join();
  espera.join();
  EXPECT_EQ(visto, "v2");  // waited for the remake instead of taking "v1"
}

TEST(BoundedAgeCacheTest, ManyKeysStayWithinTheBoundAndFreshOnesSurviveADropOfOldOnes) {
  RelojDePrueba reloj;
  BoundedAgeCache<std::string> cache(1s, reloj.reloj(), 3);
  int hechos = 0;
  auto hacer = [&] { return std::to_string(++hechos); };
  cache.get("viejo1", 0, hacer);
  cache.get("viejo2", 0, hacer);
  reloj.ahora += 2s;
  cache.get("fresco", 0, hacer);  // 3
  cache.get("nuevo", 0, hacer);   // 4: the two old keys are dropped, "fresco" stays
  EXPECT_EQ(cache.get("fresco", 0, hacer), "3");
  EXPECT_EQ(hechos, 4);
}

}  // namespace
}  // namespace orvalis
