#include "platform/read_cache.h"

#include <algorithm>

namespace tamblewick {
namespace {

// Each fetch reads at least this much, from a multiple of it, so the next
// small reads nearby (before or after) cost nothing; larger requests pass
// through and are not kept: a reader that asks for that much keeps its own
// copy (a type library's read window), and a second one only took memory.
constexpr std::size_t kMinRead = 0x1000;
constexpr std::size_t kMaxKept = kMinRead;
constexpr std::size_t kMaxWindows = 8;
// A miss inside or a little past a window continues a forward walk (the
// member data of a type library's type infos), even with reads elsewhere
// between its steps: the stream window that serves it is twice as long as
// the one it continues, up to kMaxStream. Two stream windows are held at
// most, so memory stays bounded whatever the file's size (measured on
// mshtml.tlb: 128 KiB, or growing fourfold, put the peak RSS past 1 MiB).
constexpr std::uint64_t kStreamGap = 0x10000;
constexpr std::size_t kMaxStream = 0x18000;

}  // namespace

std::size_t ReadCache::Read(std::uint64_t offset, std::span<std::uint8_t> out) {
  // A window that holds the bytes, or ends where the file does.
  const auto holds = [&](const Window& w) {
    if (!w.bytes || offset < w.offset || offset - w.offset > w.size) return false;
    return out.size() <= w.size - static_cast<std::size_t>(offset - w.offset) || !w.complete;
  };
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    if (!holds(streams_[i])) continue;
    recent_ = i;
    return CopyOut(streams_[i], static_cast<std::size_t>(offset - streams_[i].offset), out);
  }
  // Newest first: the readers mostly go on where they were.
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
    if (holds(*it)) return CopyOut(*it, static_cast<std::size_t>(offset - it->offset), out);
  }
  if (out.size() > kMaxKept) return fetch_(offset, out);
  const std::uint64_t start = offset - offset % kMinRead;
  const auto lead = static_cast<std::size_t>(offset - start);
  // A miss inside or a little past a stream window goes on from it.
  // From a small window only a miss past its end starts a walk, in the
  // stream window read longer ago: one that crosses its end is a look
  // around a place read before.
  const auto continues = [&](const Window& w, std::uint64_t from) {
    return w.bytes && w.complete && offset >= from && offset <= w.offset + w.size + kStreamGap;
  };
  std::size_t walked = 0;
  std::size_t slot = 1 - recent_;
  for (std::size_t i = 0; i < streams_.size() && walked == 0; ++i) {
    if (continues(streams_[i], streams_[i].offset)) {
      walked = streams_[i].size;
      slot = i;
    }
  }
  if (walked == 0) {
    for (const Window& w : windows_) {
      if (continues(w, w.offset + w.size)) walked = std::max(walked, w.size);
    }
  }
  if (walked != 0) {
    const std::size_t wanted = std::max(std::min(2 * walked, kMaxStream), lead + out.size());
    Window& stream = streams_[slot];
    // One buffer per walk, as long as a walk's window gets: only the pages
    // a read fills are touched, where growing it left the pages of each
    // shorter buffer in use.
    if (wanted > capacities_[slot]) {
      const std::size_t capacity = std::max(wanted, kMaxStream);
      stream.bytes.reset();
      stream.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      capacities_[slot] = capacity;
    }
    stream.offset = start;
    stream.size = fetch_(start, std::span(stream.bytes.get(), wanted));
    stream.complete = stream.size == wanted;
    recent_ = slot;
    return CopyOut(stream, lead, out);
  }
  if (windows_.size() >= kMaxWindows) windows_.erase(windows_.begin());
  const std::size_t wanted = std::max(kMinRead, lead + out.size());
  Window window{start, std::make_unique_for_overwrite<std::uint8_t[]>(wanted), 0, true};
  window.size = fetch_(start, std::span(window.bytes.get(), wanted));
  window.complete = window.size == wanted;
  windows_.push_back(std::move(window));
  return CopyOut(windows_.back(), lead, out);
}

std::size_t ReadCache::CopyOut(const Window& window, std::size_t at, std::span<std::uint8_t> out) {
  if (at >= window.size) return 0;
  const std::size_t n = std::min(out.size(), window.size - at);
  std::copy_n(window.bytes.get() + at, n, out.begin());
  return n;
}

}  // namespace tamblewick
