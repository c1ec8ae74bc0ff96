// Verifying a downloaded update: our minisign check against the minisign
// tool's own (`minisign -V`), on the same 100 MB file with the same key and
// signature, made once per run by the tool itself (and handed to ours in
// the Base64-wrapped form the updater is configured with). Ours reads the file into
// memory first, as the updater holds a download, so both do the same work;
// the tool's figure includes starting it. Throughput is bytes per second, so
// our time over the tool's at or under 1.0 means we verify at least as fast.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "integrations/updater/minisign.h"
#include "unit/updater/minisign_signer.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 100u * 1024 * 1024;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string quoted(const fs::path& path) {
  std::string out = "'";
  out += path.string();
  out += '\'';
  return out;
}

// The file, a fresh key pair without a password, and the file's signature,
// in a folder removed at exit.
struct Signed {
  fs::path dir, file, key, signature;
  std::string key_text, signature_text;
  std::string error;

  Signed() {
    char name[] = "/tmp/tessaryn-verify-bench-XXXXXX";
    if (!::mkdtemp(name)) {
      error = "cannot make a folder under /tmp";
      return;
    }
    dir = name;
    file = dir / "update.bin";
    key = dir / "key.pub";
    signature = dir / "update.bin.minisig";
    {
      std::vector<char> bytes(kFileBytes);
      std::mt19937_64 random(23);
      for (std::size_t i = 0; i < bytes.size(); i += 8) {
        const auto word = random();
        for (std::size_t k = 0; k < 8 && i + k < bytes.size(); ++k) bytes[i + k] = static_cast<char>(word >> (8 * k));
      }
      std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const fs::path secret = dir / "key.sec";
    const std::string make = "minisign -G -W -f -p " + quoted(key) + " -s " + quoted(secret) + " >/dev/null 2>&1";
    const std::string sign = "minisign -S -s " + quoted(secret) + " -m " + quoted(file) + " -x " +
                             quoted(signature) + " -t bench >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0 || std::system(sign.c_str()) != 0) {
      error = "minisign could not make a key or a signature (is it installed?)";
      return;
    }
    key_text = tessaryn::testing::base64(slurp(key));
    signature_text = tessaryn::testing::base64(slurp(signature));
  }
  ~Signed() {
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
};

const Signed& signed_file() {
  static const Signed made;
  return made;
}

void update_verify_baseline(benchmark::State& state) {
  const Signed& s = signed_file();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string verify =
      "minisign -V -q -p " + quoted(s.key) + " -m " + quoted(s.file) + " -x " + quoted(s.signature);
  for (auto _ : state) {
    if (std::system(verify.c_str()) != 0) return state.SkipWithError("minisign -V refused the signature");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void update_verify_ours(benchmark::State& state) {
  const Signed& s = signed_file();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    std::vector<std::uint8_t> data(kFileBytes);
    std::ifstream in(s.file, std::ios::binary);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (in.gcount() != static_cast<std::streamsize>(data.size())) return state.SkipWithError("short read");
    const auto verified = tessaryn::updater::verify_update_signature(data, s.signature_text, s.key_text);
    if (!verified) return state.SkipWithError("our check refused the signature");
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

// The check alone, on bytes already in memory: what the updater does once a
// download has arrived.
void update_verify_ours_in_memory(benchmark::State& state) {
  const Signed& s = signed_file();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string bytes = slurp(s.file);
  const std::span data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  for (auto _ : state) {
    if (!tessaryn::updater::verify_update_signature(data, s.signature_text, s.key_text))
      return state.SkipWithError("our check refused the signature");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

}  // namespace

// Both read the file from the page cache: the file is written just before.
BENCHMARK(update_verify_baseline)->Name("update_verify/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(update_verify_ours)->Name("update_verify/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(update_verify_ours_in_memory)
    ->Name("update_verify/ours_in_memory")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
