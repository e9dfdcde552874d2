// The knobs of address_layout.h. Measured under Wine: VirtualAlloc and
// MapViewOfFile take the lowest free range that fits, and HeapAlloc serves
// from freed blocks first.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "address_layout.h"

namespace tamblewick {
namespace {

constexpr unsigned char kCanary = 0xA5;

struct Knobs {
  SIZE_T low = 0;
  SIZE_T high = 0;
  // -1 means no filling; 0 cannot, because heap=0 asks for blocks filled with zeros.
  int fill = -1;
  SIZE_T guarded = 0;
  bool check = false;
  unsigned long canaries = 0;
};

Knobs ReadKnobs() {
  Knobs knobs;
  const char* text = std::getenv("TAMBLEWICK_LAYOUT");
  if (text == nullptr) return knobs;
  std::string rest = text;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string knob = rest.substr(0, comma);
    // Behind the last knob the rest must become empty to end the loop: npos + 1 wraps to 0, and
    // substr(0) would give the same text again.
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    const std::size_t equals = knob.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = knob.substr(0, equals);
    const char* value = knob.c_str() + equals + 1;
    // Base 0 takes decimal and 0x forms alike, so heap=204 and heap=0xCC are the same byte.
    const unsigned long number = std::strtoul(value, nullptr, 0);
    if (name == "low") knobs.low = SIZE_T{number} << 20;
    if (name == "high") knobs.high = SIZE_T{number} << 20;
    if (name == "heap") knobs.fill = static_cast<int>(number & 0xFF);
    if (name == "guard") knobs.guarded = SIZE_T{number} << 10;
    if (name == "check") knobs.check = number != 0;
    if (name == "canary") knobs.canaries = number;
  }
  return knobs;
}

// The environment is read once, so the constructor and HeapsDamaged see the same knobs for every
// probe of the run.
const Knobs& TheKnobs() {
  static const Knobs knobs = ReadKnobs();
  return knobs;
}

}  // namespace

AddressLayoutShift::AddressLayoutShift() {
  const Knobs& knobs = TheKnobs();
  for (const auto& [size, top_down] : {std::pair{knobs.low, DWORD{0}},
                                       std::pair{knobs.high, DWORD{MEM_TOP_DOWN}}}) {
    if (size == 0) continue;
    // The range is only reserved, so it uses up addresses but no memory. If it cannot be had, the
    // layout stays unmoved and there is nothing to undo.
    if (void* reserved = VirtualAlloc(nullptr, size, MEM_RESERVE | top_down, PAGE_NOACCESS)) {
      undo_.push_back([reserved] { VirtualFree(reserved, 0, MEM_RELEASE); });
    }
  }
  if (knobs.fill >= 0) {
    const HANDLE heap = GetProcessHeap();
    std::vector<void*> blocks;
    for (SIZE_T size = 0x1000; size <= 0x40000; size *= 2) {
      for (int copy = 0; copy < 2; ++copy) {
        if (void* block = HeapAlloc(heap, 0, size)) {
          std::memset(block, knobs.fill, size);
          blocks.push_back(block);
        }
      }
    }
    // Freed only after all 14 blocks (seven sizes, two of each) exist; freeing inside the loop
    // could hand the same memory out again.
    for (void* block : blocks) HeapFree(heap, 0, block);
  }
  if (knobs.canaries != 0) {
    const HANDLE heap = GetProcessHeap();
    // The low bit keeps the state from being 0, where the shifts below would stay at 0 and every
    // block would get 8 bytes.
    std::uint32_t state = static_cast<std::uint32_t>(knobs.canaries * 2654435761u) | 1;
    std::vector<void*> freed;
    for (unsigned long i = 0; i < knobs.canaries; ++i) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      // The remainder is 0 to 248, so sizes run from 8 to 256.
      const SIZE_T size = 8 + state % 249;
      auto* block = static_cast<unsigned char*>(HeapAlloc(heap, 0, size));
      if (block == nullptr) continue;
      std::memset(block, kCanary, size);
      if (i % 2 == 0) {
        freed.push_back(block);
      } else {
        canaries_.emplace_back(block, size);
      }
    }
    for (void* block : freed) HeapFree(heap, 0, block);
    // The kept blocks are released through this object's own list, which is still alive while the
    // destructor body runs the undo steps.
    undo_.push_back([this, heap] {
      for (const auto& [block, size] : canaries_) HeapFree(heap, 0, block);
    });
  }
  if (knobs.guarded != 0) {
    // A free range with reserved pages just below and above it, all at the
    // lowest place they fit: a range found once, let go, and its two ends
    // taken again at their addresses.
    constexpr SIZE_T kGranule = 0x10000;
    auto* range = static_cast<char*>(
        VirtualAlloc(nullptr, knobs.guarded + 2 * kGranule, MEM_RESERVE, PAGE_NOACCESS));
    if (range != nullptr) {
      VirtualFree(range, 0, MEM_RELEASE);
      // With guard=64 the range is 192 KiB: its first and last 64 KiB are reserved again, and the
      // 64 KiB between them stay free.
      for (char* end : {range, range + kGranule + knobs.guarded}) {
        if (void* guard = VirtualAlloc(end, kGranule, MEM_RESERVE, PAGE_NOACCESS)) {
          undo_.push_back([guard] { VirtualFree(guard, 0, MEM_RELEASE); });
        }
      }
    }
  }
}

bool AddressLayoutShift::HeapsDamaged() const {
  if (!TheKnobs().check) return false;
  HANDLE heaps[64];
  const DWORD count = GetProcessHeaps(64, heaps);
  for (DWORD i = 0; i < count && i < 64; ++i) {
    if (!HeapValidate(heaps[i], 0, nullptr)) return true;
  }
  // HeapValidate checks the heap's own structures, not block contents, so a stray write inside a
  // kept block shows only here. Without the canary knob the list is empty.
  for (const auto& [block, size] : canaries_) {
    for (std::size_t at = 0; at < size; ++at) {
      if (block[at] != kCanary) return true;
    }
  }
  return false;
}

}  // namespace tamblewick
