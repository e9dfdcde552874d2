// The windows a file source keeps over a file's bytes, shared by the POSIX
// source (pread) and the Windows one (ReadFile): the readers in formats/ ask
// for many small ranges, and each one the cache serves costs no system call.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace tamblewick {

class ReadCache {
 public:
  // Fills `out` from the file at `offset`, as far as the file goes, and
  // returns how many bytes it read.
  using Fetch = std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> out)>;

  // The owner binds its fetch, and binds it again after a move (the fetch
  // names the owner).
  void Bind(Fetch fetch) { fetch_ = std::move(fetch); }

  // As ByteSource::read: the bytes at `offset`, from the windows where they
  // hold them, else through one fetch that is kept.
  std::size_t Read(std::uint64_t offset, std::span<std::uint8_t> out);

 private:
  struct Window {
    std::uint64_t offset;
    // Not zeroed first: the fetch fills it (clearing it cost more than the read).
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size;  // bytes read
    bool complete;     // false: the file ended (or could not be read) inside it
  };

  static std::size_t CopyOut(const Window& window, std::size_t at, std::span<std::uint8_t> out);

  // The last few small reads, each at least kMinRead bytes long from a
  // multiple of it, and apart from them one longer window of a forward walk:
  // the readers look at a file's start more than once (each container test
  // reads the headers) and walk tables in small steps, between which they
  // look elsewhere (a type library's strings and custom data), at times two
  // walks in turn.
  std::vector<Window> windows_;
  // The windows of the last two forward walks (no bytes: none yet), each
  // buffer reused while its walk fits it; `recent_` is the one read last.
  std::array<Window, 2> streams_{};
  std::array<std::size_t, 2> capacities_{};
  std::size_t recent_ = 0;
  Fetch fetch_;
};

}  // namespace tamblewick
