/* The anchors for the multipart upload benchmarks: what zlib alone does with the same
 * bytes in one thread, with the input already in memory and the output thrown away.
 *
 *   multipart_zlib_anchor deflate FILE          gzip level 6 of FILE
 *   multipart_zlib_anchor reinflate FILE.gz     inflate FILE.gz and deflate it again
 *
 * Prints the uncompressed megabytes (10^6 bytes) per second, the unit the server
 * figures are given in. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <zlib.h>

#define BLOCK (256 * 1024)

static unsigned char out_block[BLOCK];
static unsigned char mid_block[BLOCK];

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static unsigned char* slurp(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    perror(path);
    exit(1);
  }
  fseek(f, 0, SEEK_END);
  *size = (size_t)ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char* data = malloc(*size ? *size : 1);
  if (fread(data, 1, *size, f) != *size) {
    perror(path);
    exit(1);
  }
  fclose(f);
  return data;
}

/* Deflates len bytes into the gzip stream strm, discarding the output. */
static void deflateSome(z_stream* strm, unsigned char* data, size_t len, int flush) {
  strm->next_in = data;
  strm->avail_in = (uInt)len;
  do {
    strm->next_out = out_block;
    strm->avail_out = BLOCK;
    deflate(strm, flush);
  } while (strm->avail_out == 0);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s deflate|reinflate FILE\n", argv[0]);
    return 2;
  }
  size_t size;
  unsigned char* data = slurp(argv[2], &size);
  z_stream def = {0};
  deflateInit2(&def, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  double start = now();
  size_t plain = 0;
  if (argv[1][0] == 'd') {
    for (size_t off = 0; off < size; off += BLOCK) {
      size_t n = size - off < BLOCK ? size - off : BLOCK;
      deflateSome(&def, data + off, n, Z_NO_FLUSH);
    }
    plain = size;
  } else {
    z_stream inf = {0};
    inflateInit2(&inf, 15 + 16);
    inf.next_in = data;
    inf.avail_in = (uInt)size;
    int ret;
    do {
      inf.next_out = mid_block;
      inf.avail_out = BLOCK;
      ret = inflate(&inf, Z_NO_FLUSH);
      size_t got = BLOCK - inf.avail_out;
      plain += got;
      deflateSome(&def, mid_block, got, Z_NO_FLUSH);
    } while (ret == Z_OK);
    if (ret != Z_STREAM_END) {
      fprintf(stderr, "inflate failed: %d\n", ret);
      return 1;
    }
    inflateEnd(&inf);
  }
  deflateSome(&def, NULL, 0, Z_FINISH);
  double secs = now() - start;
  deflateEnd(&def);
  printf("%.1f\n", plain / 1e6 / secs);
  free(data);
  return 0;
}
