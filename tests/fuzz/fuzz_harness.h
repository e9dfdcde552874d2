// What every fuzz target checks besides "no crash": each reader, run over
// the input through a counting memory source, stays within the reads and
// bytes its code allows for an input of that size, and gives the same answer
// through a source that serves the same bytes in odd-sized pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "formats/byte_source.h"
#include "formats/byte_view.h"
#include "formats/version_pair.h"

namespace tamblewick::fuzz {

// The containers, each with its own bounds: "MZ" with "PE" at e_lfanew;
// any other "MZ" file (an NE module, or one whose e_lfanew points nowhere,
// which both readers still search the NE way); no "MZ" at all (read as a
// type library itself).
enum class Container { kPe, kNe, kRaw };

inline Container ContainerOf(std::span<const std::uint8_t> input) {
  const ByteView view(input);
  if (view.U16(0) != 0x5A4D) return Container::kRaw;  // "MZ"
  const std::optional<std::uint32_t> lfanew = view.U32(0x3C);
  if (lfanew && view.U16(*lfanew) == 0x4550) return Container::kPe;  // "PE"
  return Container::kNe;
}

// How many times a reader called the source, and the bytes it got back.
struct Cost {
  std::uint64_t reads = 0;
  std::uint64_t bytes = 0;
};

// A memory source that counts what is asked of it.
inline ByteSource CountingSource(std::span<const std::uint8_t> bytes, Cost& cost) {
  ByteSource inner = MemorySource(bytes);
  ByteSource source;
  source.size = inner.size;
  source.read = [inner, &cost](std::uint64_t offset, std::span<std::uint8_t> out) {
    const std::size_t n = inner.read(offset, out);
    ++cost.reads;
    cost.bytes += n;
    return n;
  };
  return source;
}

// A source that keeps the contract (each read is filled to the end of the
// request or of the file) but differs from the memory source in everything
// the contract leaves open: it copies in odd-sized pieces whose sizes change
// from call to call, and it writes a poison byte over the part of the
// request past the end of the file. A reader that uses bytes past the count
// a read returned, or that counts on the caller's buffer being left as it
// was, answers differently here.
inline ByteSource PieceSource(std::span<const std::uint8_t> bytes) {
  ByteSource source;
  source.size = bytes.size();
  auto calls = std::make_shared<std::uint32_t>(0);
  source.read = [bytes, calls](std::uint64_t offset, std::span<std::uint8_t> out) {
    constexpr std::uint8_t kPoison = 0xA5;
    for (std::uint8_t& b : out) b = kPoison;
    std::size_t n = 0;
    if (offset < bytes.size()) {
      n = out.size();
      if (n > bytes.size() - offset) n = bytes.size() - static_cast<std::size_t>(offset);
    }
    // Pieces of 1, 3, 5 ... 31 bytes, starting where the last call stopped.
    std::uint32_t piece = (*calls)++ % 16;
    for (std::size_t done = 0; done < n;) {
      std::size_t step = 2 * (piece++ % 16) + 1;
      if (step > n - done) step = n - done;
      for (std::size_t i = 0; i < step; ++i) {
        out[done + i] = bytes[static_cast<std::size_t>(offset) + done + i];
      }
      done += step;
    }
    return n;
  };
  return source;
}

// Stops the run with the facts, so libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what, const char* reader, std::size_t size,
                              std::uint64_t value, std::uint64_t bound) {
  std::fprintf(stderr, "%s: %s over %zu bytes: %llu > bound %llu\n", reader, what, size,
               static_cast<unsigned long long>(value), static_cast<unsigned long long>(bound));
  std::abort();
}

// What a reader may cost over one input: at most `reads` calls (kNoBound
// where the code allows any number), and at most `bytes` plus
// `bytes_per_read` for each call it made.
inline constexpr std::uint64_t kNoBound = UINT64_MAX;
struct Bound {
  std::uint64_t reads = 0;
  std::uint64_t bytes = 0;
  std::uint64_t bytes_per_read = 0;
};

// The reader's answer through both sources, and its cost through the first.
template <typename Reader>
void Check(const char* name, std::span<const std::uint8_t> input, Bound bound, Reader reader) {
  Cost cost;
  const std::optional<VersionPair> counted = reader(CountingSource(input, cost));
  // TAMBLEWICK_FUZZ_COST=1 prints each reader's cost and bound (run the
  // target on files to measure them).
  static const bool print = std::getenv("TAMBLEWICK_FUZZ_COST") != nullptr;
  const std::uint64_t bytes = bound.bytes + bound.bytes_per_read * cost.reads;
  if (print) {
    std::fprintf(stderr, "%s over %zu bytes: %llu reads (bound %s%llu), %llu bytes (bound %llu)\n",
                 name, input.size(), static_cast<unsigned long long>(cost.reads),
                 bound.reads == kNoBound ? "none, " : "",
                 static_cast<unsigned long long>(bound.reads == kNoBound ? 0 : bound.reads),
                 static_cast<unsigned long long>(cost.bytes),
                 static_cast<unsigned long long>(bytes));
  }
  if (cost.reads > bound.reads) Fail("reads", name, input.size(), cost.reads, bound.reads);
  if (cost.bytes > bytes) Fail("bytes", name, input.size(), cost.bytes, bytes);
  const std::optional<VersionPair> pieces = reader(PieceSource(input));
  if (counted != pieces) {
    std::fprintf(stderr, "%s: memory source %s, piece source %s\n", name,
                 counted ? "a version" : "nothing", pieces ? "a version" : "nothing");
    std::abort();
  }
}

// Runs the file version reader and the type library reader (resource
// indexes 1 and 2) over one input of the given container, then
// CheckWindowsSkips.
void CheckReaders(Container container, std::span<const std::uint8_t> input);

// One fuzz input for the target of container `kept`: every input runs
// through the readers with its own container's bounds, as the tool would
// read it; only those of `kept` stay in the target's corpus (libFuzzer's
// -1), so each corpus and its coverage stay one format's.
int RunInput(Container kept, std::span<const std::uint8_t> input);

// Fails where the Windows build's own checks would skip the platform (the
// type library loader, or the version query on the input taken as the
// block it filled) but the reader answers.
void CheckWindowsSkips(std::span<const std::uint8_t> input);

}  // namespace tamblewick::fuzz
