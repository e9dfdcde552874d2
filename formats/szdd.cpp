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
constexpr std::size_t kMaxCheckpoints = 32;

struct DecoderState {
  std::array<std::uint8_t, kWindowSize> window{};
  std::size_t write = kWindowStart;
  std::uint64_t input = kSzddHeaderSize;  // next packed byte
  std::uint64_t output = 0;               // next expanded byte
  unsigned flags = 0;                     // the flag byte, bit 8 and up mark what is left
  std::size_t copy_from = 0;              // a pair being copied
  unsigned copy_left = 0;
  bool ended = false;
};

DecoderState Initial() {
  DecoderState state;
  state.window.fill(' ');
  return state;
}

class Decoder {
 public:
  explicit Decoder(const ByteSource& packed) : packed_(packed), state_(Initial()) {}

  std::size_t Read(std::uint64_t offset, std::span<std::uint8_t> out) {
    MoveNear(offset);
    while (state_.output < offset) {
      std::uint8_t discard = 0;
      if (!Next(discard)) return 0;
    }
    std::size_t n = 0;
    while (n < out.size() && Next(out[n])) ++n;
    return n;
  }

 private:
  // To the last kept state at or before `offset` when that is nearer than
  // decoding on from here (back to the start if there is none). The packed
  // chunk held stays: it is keyed by its position in the packed data.
  void MoveNear(std::uint64_t offset) {
    const DecoderState* best = nullptr;
    for (const DecoderState& kept : checkpoints_) {
      if (kept.output > offset) break;
      best = &kept;
    }
    if (offset >= state_.output && (best == nullptr || best->output <= state_.output)) return;
    state_ = best != nullptr ? *best : Initial();
  }

  bool Input(std::uint8_t& byte) {
    if (state_.input < chunk_start_ || state_.input >= chunk_start_ + chunk_.size()) {
      chunk_start_ = state_.input;
      chunk_ = packed_.ReadAt(state_.input, kInputChunk);
      if (chunk_.empty()) return false;
    }
    byte = chunk_[static_cast<std::size_t>(state_.input - chunk_start_)];
    ++state_.input;
    return true;
  }

  // One expanded byte; false where the packed data ends (LZRead returns
  // what it has; a pair cut in half ends it too).
  bool Next(std::uint8_t& byte) {
    if (state_.ended) return false;
    DecoderState& s = state_;
    if (s.copy_left > 0) {
      byte = s.window[s.copy_from];
      s.copy_from = (s.copy_from + 1) % kWindowSize;
      --s.copy_left;
    } else {
      if ((s.flags & 0x100) == 0) {
        std::uint8_t flag = 0;
        if (!Input(flag)) return End();
        s.flags = flag | 0xFF00u;
      }
      if ((s.flags & 1) != 0) {
        if (!Input(byte)) return End();
      } else {
        std::uint8_t low = 0;
        std::uint8_t high = 0;
        if (!Input(low) || !Input(high)) return End();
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
    if (s.output % spacing_ == 0 && s.output > Kept()) Keep();
    return true;
  }

  bool End() {
    state_.ended = true;
    return false;
  }

  std::uint64_t Kept() const { return checkpoints_.empty() ? 0 : checkpoints_.back().output; }

  void Keep() {
    if (checkpoints_.size() == kMaxCheckpoints) {
      std::vector<DecoderState> thinned;
      for (std::size_t i = 1; i < checkpoints_.size(); i += 2) thinned.push_back(checkpoints_[i]);
      checkpoints_ = std::move(thinned);
      spacing_ *= 2;
      if (state_.output % spacing_ != 0) return;
    }
    checkpoints_.push_back(state_);
  }

  ByteSource packed_;
  DecoderState state_;
  std::vector<std::uint8_t> chunk_;
  std::uint64_t chunk_start_ = 0;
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
