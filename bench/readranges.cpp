// readranges FILE OFFSET:LENGTH...
//
// Reads the given byte ranges of FILE in order, 1 MiB at a time with pread into one buffer, on
// one thread, and prints the bytes read. bench/compare gives it the $MFT's runs as The Sleuth
// Kit reports them: the time to read the $MFT's bytes and nothing else, the floor of any
// listing. (dd does the same per range, but a process per run weighs on a fragmented $MFT.)
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: readranges FILE OFFSET:LENGTH...\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  std::vector<char> buffer(1 << 20);
  uint64_t total = 0;
  for (int i = 2; i < argc; ++i) {
    uint64_t offset, length;
    if (sscanf(argv[i], "%" SCNu64 ":%" SCNu64, &offset, &length) != 2) {
      fprintf(stderr, "readranges: bad range %s\n", argv[i]);
      return 2;
    }
    for (uint64_t done = 0; done < length;) {
      size_t want = length - done < buffer.size() ? size_t(length - done) : buffer.size();
      ssize_t n = pread(fd, buffer.data(), want, off_t(offset + done));
      if (n <= 0) {
        fprintf(stderr, "readranges: short read at %" PRIu64 "\n", offset + done);
        return 1;
      }
      done += uint64_t(n);
      total += uint64_t(n);
    }
  }
  printf("%" PRIu64 "\n", total);
  close(fd);
  return 0;
}
