#include "formats/szdd.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace tamblewick {
namespace {

constexpr std::array<std::uint8_t, 8> kSzddMagic = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33};
constexpr std::uint8_t kSzddMethod = 'A';
constexpr std::size_t kSzddLengthField = 10;

// LZSS as LZRead decodes it: a 4096-byte window that starts as spaces with
// the write position 16 bytes before its end; each flag byte, low bit first,
// marks a literal (1) or a pair (0) of a 12-bit window position and a 4-bit
// length less 3.
constexpr std::size_t kWindowSize = 4096;
constexpr std::size_t kWindowStart = kWindowSize - 16;
constexpr std::uint64_t kMaxExpansion = 16;  // 9 packed bytes give at most 8 * 18
constexpr std::size_t kInputChunk = 4096;
// A state is kept every kCheckpointSpacing expanded bytes, at most
// kMaxCheckpoints of them; past that the spacing doubles.
constexpr std::uint64_t kCheckpointSpacing = 64 * 1024;
constexpr std::size_t kMaxCheckpoints = 64;
// Decoders kept going at once: walks that turn between a few places each
// go on forwards with a decoder of their own.
constexpr std::size_t kCursors = 4;

struct DecoderState {
  std::array<std::uint8_t, kWindowSize> window;  // filled by Initial()
  std::size_t write = kWindowStart;
  std::uint64_t input = kSzddHeaderSize;  // next packed byte
  std::uint64_t output = 0;               // next expanded byte
  unsigned flags = 0;                     // the flag byte, bit 8 and up mark what is left
  std::size_t copy_from = 0;              // a pair being copied
  unsigned copy_left = 0;
  bool ended = false;

  // The expanded bytes the window still holds: the last kWindowSize written.
  std::uint64_t HeldFrom() const { return output - std::min<std::uint64_t>(output, kWindowSize); }
  std::uint8_t Held(std::uint64_t offset) const {
    return window[static_cast<std::size_t>((kWindowStart + offset) % kWindowSize)];
  }
};

DecoderState Initial() {
  DecoderState state;
  state.window.fill(' ');
  return state;
}

// One decoder: its state and the packed chunk it reads from.
struct Cursor {
  explicit Cursor(const DecoderState& from) : state(from) {}
  DecoderState state;
  std::vector<std::uint8_t> chunk;
  std::uint64_t chunk_start = 0;
  std::uint64_t used = 0;  // when last read, for the choice of one to restart
};

class Decoder {
 public:
  explicit Decoder(const ByteSource& packed) : packed_(packed) {}

  std::size_t Read(std::uint64_t offset, std::span<std::uint8_t> out) {
    Cursor& cursor = Nearest(offset);
    cursor.used = ++clock_;
    DecoderState& s = cursor.state;
    std::size_t n = 0;
    for (; n < out.size() && offset + n < s.output; ++n) out[n] = s.Held(offset + n);
    while (s.output < offset) {
      std::uint8_t discard = 0;
      if (!Next(cursor, discard)) return 0;
    }
    while (n < out.size() && Next(cursor, out[n])) ++n;
    return n;
  }

 private:
  // The decoder that reaches `offset` with the least decoding: one whose
  // window still holds it or that is short of it, else a new one (or the
  // least recently used) started from the last kept state at or before it,
  // or from the start. So a read decodes at most the spacing of kept states.
  Cursor& Nearest(std::uint64_t offset) {
    Cursor* best = nullptr;
    std::uint64_t best_cost = UINT64_MAX;
    for (Cursor& cursor : cursors_) {
      const DecoderState& s = cursor.state;
      if (offset < s.HeldFrom()) continue;
      const std::uint64_t cost = offset > s.output ? offset - s.output : 0;
      if (cost < best_cost) {
        best = &cursor;
        best_cost = cost;
      }
    }
    const auto after = std::upper_bound(
        checkpoints_.begin(), checkpoints_.end(), offset,
        [](std::uint64_t at, const DecoderState& state) { return at < state.output; });
    const DecoderState* kept = after == checkpoints_.begin() ? nullptr : &*(after - 1);
    const std::uint64_t kept_cost = offset - (kept != nullptr ? kept->output : 0);
    if (best != nullptr && best_cost <= kept_cost) return *best;
    if (cursors_.size() < kCursors) {
      return kept != nullptr ? cursors_.emplace_back(*kept) : cursors_.emplace_back(Initial());
    }
    Cursor& oldest =
        *std::min_element(cursors_.begin(), cursors_.end(),
                          [](const Cursor& a, const Cursor& b) { return a.used < b.used; });
    oldest.state = kept != nullptr ? *kept : Initial();
    return oldest;
  }

  // The packed chunk a cursor holds stays across a restart: it is keyed by
  // its position in the packed data.
  bool Input(Cursor& cursor, std::uint8_t& byte) {
    const std::uint64_t at = cursor.state.input;
    if (at < cursor.chunk_start || at >= cursor.chunk_start + cursor.chunk.size()) {
      cursor.chunk_start = at;
      cursor.chunk = packed_.ReadAt(at, kInputChunk);
      if (cursor.chunk.empty()) return false;
    }
    byte = cursor.chunk[static_cast<std::size_t>(at - cursor.chunk_start)];
    ++cursor.state.input;
    return true;
  }

  // One expanded byte; false where the packed data ends (LZRead returns
  // what it has; a pair cut in half ends it too).
  bool Next(Cursor& cursor, std::uint8_t& byte) {
    DecoderState& s = cursor.state;
    if (s.ended) return false;
    if (s.copy_left > 0) {
      byte = s.window[s.copy_from];
      s.copy_from = (s.copy_from + 1) % kWindowSize;
      --s.copy_left;
    } else {
      if ((s.flags & 0x100) == 0) {
        std::uint8_t flag = 0;
        if (!Input(cursor, flag)) return End(s);
        s.flags = flag | 0xFF00u;
      }
      if ((s.flags & 1) != 0) {
        if (!Input(cursor, byte)) return End(s);
      } else {
        std::uint8_t low = 0;
        std::uint8_t high = 0;
        if (!Input(cursor, low) || !Input(cursor, high)) return End(s);
        s.copy_from = low | (std::size_t{high} & 0xF0) << 4;
        s.copy_left = (high & 0x0Fu) + 2;  // this byte is the first of length + 3
        byte = s.window[s.copy_from];
        s.copy_from = (s.copy_from + 1) % kWindowSize;
      }
      s.flags >>= 1;
    }
    s.window[s.write] = byte;
    s.write = (s.write + 1) % kWindowSize;
    ++s.output;
    if (s.output % spacing_ == 0 && s.output > Kept()) Keep(s);
    return true;
  }

  static bool End(DecoderState& state) {
    state.ended = true;
    return false;
  }

  std::uint64_t Kept() const { return checkpoints_.empty() ? 0 : checkpoints_.back().output; }

  void Keep(const DecoderState& state) {
    if (checkpoints_.size() == kMaxCheckpoints) {
      std::vector<DecoderState> thinned;
      for (std::size_t i = 1; i < checkpoints_.size(); i += 2) thinned.push_back(checkpoints_[i]);
      checkpoints_ = std::move(thinned);
      spacing_ *= 2;
      if (state.output % spacing_ != 0) return;
    }
    checkpoints_.push_back(state);
  }

  ByteSource packed_;
  std::vector<Cursor> cursors_;
  std::uint64_t clock_ = 0;
  std::vector<DecoderState> checkpoints_;
  std::uint64_t spacing_ = kCheckpointSpacing;
};

}  // namespace

std::optional<std::uint32_t> SzddDeclaredLength(ByteView view) {
  if (view.Size() < kSzddHeaderSize) return std::nullopt;
  for (std::size_t i = 0; i < kSzddMagic.size(); ++i) {
    if (view.U8(i) != kSzddMagic[i]) return std::nullopt;
  }
  if (view.U8(kSzddMagic.size()) != kSzddMethod) return std::nullopt;
  return view.U32(kSzddLengthField);
}

ByteSource SzddExpanded(const ByteSource& packed) {
  ByteSource expanded;
  const std::uint64_t body = packed.size > kSzddHeaderSize ? packed.size - kSzddHeaderSize : 0;
  expanded.size = body * kMaxExpansion;
  auto decoder = std::make_shared<Decoder>(packed);
  expanded.read = [decoder](std::uint64_t offset, std::span<std::uint8_t> out) {
    return decoder->Read(offset, out);
  };
  return expanded;
}

ByteSource SzddCopy(const ByteSource& expanded, std::uint64_t offset, std::uint64_t limit) {
  constexpr std::size_t kStep = 64 * 1024;
  auto held = std::make_shared<std::vector<std::uint8_t>>();
  std::uint64_t got = 0;
  while (got < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, limit - got));
    std::size_t n = 0;
    if (held->size() < kSzddHeldCopy) {
      const std::size_t at = held->size();
      held->resize(at + want);
      n = expanded.read(offset + got, std::span(held->data() + at, want));
      held->resize(at + n);
    } else {
      n = expanded.ReadAt(offset + got, want).size();
    }
    got += n;
    if (n < want) break;
  }
  ByteSource copy;
  copy.size = got;
  copy.read = [held, expanded, offset](std::uint64_t at, std::span<std::uint8_t> out) {
    std::size_t n = 0;
    if (at < held->size()) {
      n = std::min<std::size_t>(out.size(), held->size() - static_cast<std::size_t>(at));
      std::copy_n(held->begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
    }
    if (n < out.size()) n += expanded.read(offset + at + n, out.subspan(n));
    return n;
  };
  return copy;
}

}  // namespace tamblewick
