// Throughput of secret sealing and backup encryption:
// sealing and opening small secrets, a 50 MiB backup in memory and through
// cifrar_archivo (read, seal, write, digest), and one key derivation.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "backups/cloud_backup_crypto.h"
#include "shell/crypto_utils.h"
#include "shell/fernet.h"

namespace {

namespace fs = std::filesystem;
using orvalis::Fernet;

constexpr std::size_t kFileSize = 50u << 20;  // 50 MiB

// Generated on the first call and kept for the whole process, so the benchmarks that call this
// share one key and none of them times its generation.
const std::string& key() {
  static const std::string k = Fernet::generate_key();
  return k;
}

// range(0) is the length of the plaintext in bytes, 16 or 256. The sealer and the secret are built
// before the loop, so an iteration is one encrypt_secret call and the rate comes out as secrets
// per second.
void BM_SealSecret(benchmark::State& state) {
  orvalis::SecretSealer sealer(key(), "/nonexistent");
  const std::string secret(static_cast<std::size_t>(state.range(0)), 's');
  for (auto _ : state) benchmark::DoNotOptimize(sealer.encrypt_secret(secret));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealSecret)->Arg(16)->Arg(256);

void BM_OpenSecret(benchmark::State& state) {
  orvalis::SecretSealer sealer(key(), "/nonexistent");
  // Sealed once ahead of the loop, so that only the opening is timed.
  const std::string token =
      *sealer.encrypt_secret(std::string(static_cast<std::size_t>(state.range(0)), 's'));
  for (auto _ : state) benchmark::DoNotOptimize(sealer.decrypt_secret(token));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSecret)->Arg(16)->Arg(256);

void BM_SealFileInMemory(benchmark::State& state) {
  const Fernet f(key());
  const std::string data = orvalis::random_bytes(kFileSize);
  for (auto _ : state) benchmark::DoNotOptimize(f.encrypt(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_SealFileInMemory)->Unit(benchmark::kMillisecond);

void BM_OpenFileInMemory(benchmark::State& state) {
  const Fernet f(key());
  const std::string token = f.encrypt(orvalis::random_bytes(kFileSize));
  for (auto _ : state) benchmark::DoNotOptimize(f.decrypt(token));
  // Counts the 50 MiB of plaintext, not the token, which Fernet's base64 makes about a third
  // longer; the rate can thus be compared with BM_SealFileInMemory.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_OpenFileInMemory)->Unit(benchmark::kMillisecond);

void BM_CifrarArchivo(benchmark::State& state) {
  std::string dir_name = (fs::temp_directory_path() / "orvalis-bench-XXXXXX").string();
  if (::mkdtemp(dir_name.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path dir = dir_name;
  const fs::path input = dir / "backup.db";
  {
    // The block frees the 50 MiB buffer before the timed loop starts. The temporary stream closes
    // at the end of its statement, so its data has left the stream's buffer before cifrar_archivo
    // first reads the file.
    const std::string data = orvalis::random_bytes(kFileSize);
    std::ofstream(input, std::ios::binary).write(data.data(), static_cast<long>(data.size()));
  }
  const std::string clave = key();
  for (auto _ : state) benchmark::DoNotOptimize(orvalis::cifrar_archivo(input, clave));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  fs::remove_all(dir);
}
BENCHMARK(BM_CifrarArchivo)->Unit(benchmark::kMillisecond);

void BM_DerivarClave(benchmark::State& state) {
  const std::string salt = orvalis::generar_salt();
  for (auto _ : state) benchmark::DoNotOptimize(orvalis::derivar_clave("contraseña", salt));
}
// The fixed count of three replaces the library's own search for an iteration count.
BENCHMARK(BM_DerivarClave)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
