/* Anchor for the decompression figure of listing_bench.sh: inflates a gzip file held
 * in memory with zlib in one thread, once, and prints the seconds taken. One pass per
 * run, as the server's figure is one transfer per run: the script takes the median of
 * both over the same interleaved rounds. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <zlib.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  FILE* f = fopen(argv[1], "rb");
  if (!f) return 1;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char* in = malloc(n);
  if (fread(in, 1, n, f) != (size_t)n) return 1;
  fclose(f);
  enum { kBlock = 256 * 1024 };
  unsigned char* out = malloc(kBlock);
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  z_stream z = {0};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return 1;
  z.next_in = in;
  z.avail_in = n;
  long long total = 0;
  int rc;
  do {
    z.next_out = out;
    z.avail_out = kBlock;
    rc = inflate(&z, Z_NO_FLUSH);
    total += kBlock - z.avail_out;
  } while (rc == Z_OK);
  inflateEnd(&z);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  if (rc != Z_STREAM_END || total != atoll(argv[2])) return 1;
  printf("%f\n", (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9);
  return 0;
}
