/* Anchors for the decompression figure of listing_bench.sh: inflates a gzip file held
 * in memory in one thread, once, with zlib or with ISA-L (the first argument), and
 * prints the seconds taken. One pass per run, as the server's figure is one transfer
 * per run: the script takes the median of both over the same interleaved rounds.
 * Output is discarded in 256 KiB blocks. Both check the CRC-32 and the length. */
#include <isa-l/igzip_lib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zlib.h>

enum { kBlock = 256 * 1024 };

static long long with_zlib(unsigned char* in, long n, unsigned char* out) {
  z_stream z = {0};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return -1;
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
  return rc == Z_STREAM_END ? total : -1;
}

static long long with_isal(unsigned char* in, long n, unsigned char* out) {
  static struct inflate_state s;
  isal_inflate_init(&s);
  s.crc_flag = ISAL_GZIP;
  s.next_in = in;
  s.avail_in = n;
  long long total = 0;
  do {
    s.next_out = out;
    s.avail_out = kBlock;
    if (isal_inflate(&s) != ISAL_DECOMP_OK) return -1;
    total += kBlock - s.avail_out;
  } while (s.block_state != ISAL_BLOCK_FINISH);
  return total;
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  int isal = strcmp(argv[1], "isal") == 0;
  FILE* f = fopen(argv[2], "rb");
  if (!f) return 1;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char* in = malloc(n);
  if (fread(in, 1, n, f) != (size_t)n) return 1;
  fclose(f);
  unsigned char* out = malloc(kBlock);
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  long long total = isal ? with_isal(in, n, out) : with_zlib(in, n, out);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  if (total != atoll(argv[3])) return 1;
  printf("%f\n", (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9);
  return 0;
}
