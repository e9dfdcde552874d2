/* The floor for one run: a minimal C reader that does the same job on a
 * well-formed PE (the first version resource, or the TYPELIB resource 1 of an
 * MSFT library) with a few preads, and writes the same result file beside
 * itself. No checks beyond the bounds of its own buffers. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int fd;
static uint8_t head[4096], dir[4096];

static uint32_t nsec, sec;  /* section count and table offset in head */

static uint32_t U32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static uint16_t U16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

static long FileOffset(uint32_t rva) {
  for (uint32_t i = 0; i < nsec; ++i) {
    const uint8_t *s = head + sec + 40 * i;
    if (sec + 40 * i + 40 > sizeof head) return -1;
    if (rva >= U32(s + 12) && rva - U32(s + 12) < U32(s + 16)) return (long)(U32(s + 20) + rva - U32(s + 12));
  }
  return -1;
}

/* `len` bytes at offset `off` of the resource section, through a 4 KiB window. */
static long rsrc_file, dir_at = -1, dir_got;
static const uint8_t *At(uint32_t off, uint32_t len) {
  if (dir_at < 0 || off < dir_at || off + len > dir_at + dir_got) {
    dir_at = off;
    dir_got = pread(fd, dir, sizeof dir, rsrc_file + off);
    if (dir_got < (long)len) return NULL;
  }
  return dir + (off - dir_at);
}

/* The entry of the directory at `at` whose id is `id`, or whose name is `name`, or the first. */
static long Entry(uint32_t at, int id, const char *name) {
  const uint8_t *h = At(at, 16), *e, *k;
  if (!h) return -1;
  const unsigned n = U16(h + 12) + U16(h + 14);
  for (unsigned i = 0; i < n && (e = At(at + 16 + 8 * i, 8)); ++i) {
    const uint32_t key = U32(e), off = U32(e + 4) & 0x7FFFFFFF;
    if (id < 0 && !name) return off;
    if (name && (key & 0x80000000)) {
      const size_t len = strlen(name);
      size_t j = 0;
      if (!(k = At(key & 0x7FFFFFFF, 2 + 2 * (uint32_t)len)) || U16(k) != len) continue;
      while (j < len && k[2 + 2 * j] == name[j] && k[3 + 2 * j] == 0) ++j;
      if (j == len) return off;
    } else if (!name && key == (uint32_t)id) {
      return off;
    }
  }
  return -1;
}

int main(int argc, char **argv) {
  unsigned long high = 0, low = 0;
  int found = 0;
  if (argc == 3 && (fd = open(argv[2], O_RDONLY)) >= 0 && pread(fd, head, sizeof head, 0) > 0x40) {
    const uint32_t pe = U32(head + 0x3C);
    if (pe < 0x200 && U32(head + pe) == 0x4550) {
      const uint32_t opt = pe + 24, dirs = opt + (U16(head + opt) == 0x20B ? 112 : 96);
      nsec = U16(head + pe + 6);
      sec = opt + U16(head + pe + 20);
      const uint32_t rsrc = U32(head + dirs + 16);
      const int t = argv[1][0] == 'T';
      long e;
      const uint8_t *d;
      rsrc_file = FileOffset(rsrc);
      if (rsrc_file >= 0 && (e = Entry(0, t ? -2 : 16, t ? "TYPELIB" : NULL)) >= 0 &&
          (e = Entry((uint32_t)e, t ? 1 : -1, NULL)) >= 0 && (e = Entry((uint32_t)e, -1, NULL)) >= 0 &&
          (d = At((uint32_t)e, 8))) {
        const long data = FileOffset(U32(d));
        uint8_t v[96];
        if (data >= 0 && pread(fd, v, sizeof v, data) == sizeof v) {
          if (t && U32(v) == 0x5446534D) {
            high = U16(v + 0x18), low = U16(v + 0x1A), found = 1;
          } else if (!t && U32(v + 40) == 0xFEEF04BD) {
            high = U32(v + 48), low = U32(v + 52), found = 1;
          }
        }
      }
    }
  }
  char path[4096], text[128], tmp[4200];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 32);
  if (n <= 0) return 0;
  path[n] = 0;
  strcpy(strrchr(path, '/') + 1, "min_reader.kdh");
  int len = found ? snprintf(text, sizeof text, "!define LIBRARY_VERSION_HIGH %lu\r\n!define LIBRARY_VERSION_LOW %lu\r\n", high, low)
                  : snprintf(text, sizeof text, "!define LIBRARY_VERSION_NONE\r\n");
  snprintf(tmp, sizeof tmp, "%s.%d.tmp", path, (int)getpid());
  int out = open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (out >= 0 && write(out, text, (size_t)len) == len && close(out) == 0) rename(tmp, path);
  return 0;
}
