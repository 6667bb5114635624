/* Wall time of whole runs of programs, taken in turns so that a change in the
 * machine's load touches all of them alike. Each run is a fresh process
 * started with posix_spawn in the current directory and waited for; its
 * time is from the spawn to the end of the wait.
 *
 * runs COUNT PROGRAM...   prints, for each program, its median and mean
 *                         time per run in microseconds and its fastest run.
 */
#define _POSIX_C_SOURCE 200809L

#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int ascending(const void *a, const void *b)
{
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* One run of program; its time in microseconds, or a negative number when
 * it could not be started or did not exit with status 0. */
static double timedRun(const char *program)
{
    char *argv[] = {(char *)program, NULL};
    const double start = now();
    pid_t pid;
    if (posix_spawn(&pid, program, NULL, NULL, argv, environ) != 0) return -1.0;
    int status;
    if (waitpid(pid, &status, 0) != pid) return -1.0;
    const double elapsed = now() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1.0;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fputs("usage: runs COUNT PROGRAM...\n", stderr);
        return 2;
    }
    const long count = strtol(argv[1], NULL, 10);
    const int programs = argc - 2;
    if (count < 1) {
        fputs("runs: COUNT must be 1 or more\n", stderr);
        return 2;
    }
    double *times = malloc(sizeof *times * (size_t)count * (size_t)programs);
    if (times == NULL) {
        perror("runs");
        return 1;
    }
    /* One run of each first, unmeasured, so that every program starts from
     * a warm page cache. */
    for (int p = 0; p < programs; ++p)
        if (timedRun(argv[2 + p]) < 0) {
            fprintf(stderr, "runs: %s did not run successfully\n", argv[2 + p]);
            return 1;
        }
    for (long r = 0; r < count; ++r)
        for (int p = 0; p < programs; ++p) {
            const double t = timedRun(argv[2 + p]);
            if (t < 0) {
                fprintf(stderr, "runs: %s did not run successfully\n", argv[2 + p]);
                return 1;
            }
            times[(size_t)p * (size_t)count + (size_t)r] = t;
        }
    for (int p = 0; p < programs; ++p) {
        double *own = times + (size_t)p * (size_t)count;
        double sum = 0.0;
        for (long r = 0; r < count; ++r) sum += own[r];
        qsort(own, (size_t)count, sizeof *own, ascending);
        const double median = count % 2 ? own[count / 2] : (own[count / 2 - 1] + own[count / 2]) / 2.0;
        printf("%s median %.1f mean %.1f min %.1f\n", argv[2 + p], median, sum / (double)count, own[0]);
    }
    free(times);
    return 0;
}
