/* The file-system work of one small JSON submission, without HTTP or JSON: create
 * the day's directory and a report directory below it, then write one ~200-byte gzip
 * file (the summary) with open/write/close. THREADS threads loop for SECONDS seconds;
 * prints the operations per second. Usage: submit_fs_anchor DIR THREADS SECONDS */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char *root;
static atomic_long done;
static atomic_int stop;
static unsigned char summary[200];

static void *worker(void *arg) {
  long id = (long)arg;
  char day[4096], dir[4096], path[4096];
  snprintf(day, sizeof day, "%s/bugs/2024-01-01", root);
  for (long n = 0; !atomic_load_explicit(&stop, memory_order_relaxed); ++n) {
    struct stat st;
    /* mkdir -p: the parents exist after the first time, as for the service. */
    if (stat(day, &st) != 0 && mkdir(day, 0777) != 0 && errno != EEXIST) abort();
    snprintf(dir, sizeof dir, "%s/%06ld-T%03ld", day, n, id);
    if (mkdir(dir, 0777) != 0) abort();
    snprintf(path, sizeof path, "%s/details.log.gz", dir);
    if (stat(path, &st) == 0) abort();
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, summary, sizeof summary) != (ssize_t)sizeof summary) abort();
    close(fd);
    atomic_fetch_add_explicit(&done, 1, memory_order_relaxed);
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s DIR THREADS SECONDS\n", argv[0]);
    return 2;
  }
  root = argv[1];
  int threads = atoi(argv[2]);
  double seconds = atof(argv[3]);
  char bugs[4096];
  snprintf(bugs, sizeof bugs, "%s/bugs", root);
  mkdir(bugs, 0777);
  summary[0] = 0x1f, summary[1] = 0x8b, summary[2] = 8;
  for (size_t i = 10; i < sizeof summary; ++i) summary[i] = (unsigned char)(i * 37);
  pthread_t *t = calloc((size_t)threads, sizeof *t);
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (long i = 0; i < threads; ++i) pthread_create(&t[i], NULL, worker, (void *)i);
  struct timespec nap = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
  nanosleep(&nap, NULL);
  atomic_store(&stop, 1);
  for (int i = 0; i < threads; ++i) pthread_join(t[i], NULL);
  clock_gettime(CLOCK_MONOTONIC, &b);
  double el = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
  printf("%.0f\n", (double)atomic_load(&done) / el);
  return 0;
}
