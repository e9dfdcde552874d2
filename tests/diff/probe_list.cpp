// Runs one probe over a list of files, for the differential test: the same
// source built natively (our readers) and for Windows (the platform's own
// functions, under Wine) prints comparable answers.
//
//   probe_list <D|T> <list file> [first index]
//
// The list holds one path per line. For each path from the first index on it
// prints "<index>\t<high> <low>" or "<index>\tNONE" and flushes, so a run
// that ends early has still reported everything before the file that ended
// it. When the platform's code faults on a file it prints "<index>\tFAULT"
// and exits; the driver starts the list again after that index. With the
// heap check on (TAMBLEWICK_LAYOUT's check knob, address_layout.h) a probe
// that returned but left a heap damaged prints "<index>\tHEAP" and exits
// likewise.
//
// With TAMBLEWICK_HEAP_NOISE=<n> in the environment (n > 0) each probe runs
// on a stirred heap: blocks of sizes drawn from n and the index, filled with
// a byte drawn from n, half of them freed just before the probe and the rest
// just after, and one large block held during the probe, which moves the
// platform's later mappings. A platform function that reads or writes
// outside its own buffer then meets other bytes than in a run without
// noise, so that its answer changes from run to run where it is
// memory-layout luck. TAMBLEWICK_LAYOUT moves the address space around each
// probe further (address_layout.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "address_layout.h"
#include "platform/platform.h"
#include "probes/version_probe.h"

namespace tamblewick {
namespace {

std::size_t g_current_index = 0;

bool ReportFault() {
  std::printf("%zu\tFAULT\n", g_current_index);
  std::fflush(stdout);
  return true;
}

class HeapNoise {
 public:
  HeapNoise(unsigned long noise, std::size_t index) {
    if (noise == 0) return;
    std::uint32_t state = static_cast<std::uint32_t>(noise * 2654435761u + index * 40503u) | 1;
    const auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      return state;
    };
    const int fill = static_cast<int>(0x80 | (noise & 0x7F));
    for (int i = 0; i < kBlocks; ++i) {
      const std::size_t size = 16 + next() % 4096;
      blocks_[i] = std::malloc(size);
      if (blocks_[i] != nullptr) std::memset(blocks_[i], fill, size);
    }
    for (int i = 0; i < kBlocks; i += 2) {
      std::free(blocks_[i]);
      blocks_[i] = nullptr;
    }
    // A large block too, kept during the probe: the platform's own large
    // allocations and file mappings land elsewhere, beside other pages.
    const std::size_t large = (64 + next() % 960) << 10;
    large_ = std::malloc(large);
    if (large_ != nullptr) std::memset(large_, fill, large);
  }
  HeapNoise(const HeapNoise&) = delete;
  HeapNoise& operator=(const HeapNoise&) = delete;
  ~HeapNoise() {
    for (void* block : blocks_) std::free(block);
    std::free(large_);
  }

 private:
  static constexpr int kBlocks = 32;
  void* blocks_[kBlocks] = {};
  void* large_ = nullptr;
};

std::vector<std::string> ReadList(const char* list_path) {
  std::vector<std::string> paths;
  std::ifstream list(list_path, std::ios::binary);
  std::string line;
  while (std::getline(list, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    paths.push_back(line);
  }
  return paths;
}

int Run(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (argv[1][0] != 'D' && argv[1][0] != 'T') ||
      argv[1][1] != '\0') {
    std::fprintf(stderr, "usage: probe_list <D|T> <list file> [first index]\n");
    return 2;
  }
  const VersionProbe probe = argv[1][0] == 'D' ? ReadFileVersion : ReadTypeLibVersion;
  const std::vector<std::string> paths = ReadList(argv[2]);
  const std::size_t first = argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 0;
  const char* noise_text = std::getenv("TAMBLEWICK_HEAP_NOISE");
  const unsigned long noise = noise_text != nullptr ? std::strtoul(noise_text, nullptr, 10) : 0;
  // Tells the harness the process is up, so its hang bound counts from here
  // and not from the start of Wine, which a loaded machine makes slow.
  std::printf("START\n");
  std::fflush(stdout);
  for (std::size_t i = first; i < paths.size(); ++i) {
    g_current_index = i;
    std::optional<VersionPair> version;
    bool damaged = false;
    {
      const HeapNoise stirred(noise, i);
      const AddressLayoutShift shifted;
      version = CallProbeGuarded(probe, paths[i], ReportFault);
      damaged = shifted.HeapsDamaged();
    }
    // A heap the platform damaged without dying: its answer is luck, and
    // so would be the next file's.
    if (damaged) {
      std::printf("%zu\tHEAP\n", i);
      std::fflush(stdout);
      return 0;
    }
    if (version) {
      std::printf("%zu\t%lu %lu\n", i, static_cast<unsigned long>(version->high),
                  static_cast<unsigned long>(version->low));
    } else {
      std::printf("%zu\tNONE\n", i);
    }
    std::fflush(stdout);
  }
  std::printf("END\n");
  return 0;
}

}  // namespace
}  // namespace tamblewick

int main(int argc, char** argv) { return tamblewick::Run(argc, argv); }
