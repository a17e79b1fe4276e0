/* A host process for the crash and crossover tests: runs one job through the
 * shipped library and exits with CD_Start's result (0..9 for 0..-9).
 *   job_child URL PATH THREADS SEGMENT [STOP_AFTER]
 * With STOP_AFTER, the progress callback calls CD_Stop once that many bytes
 * are stored. At the end it prints "first-report N": the stored bytes of
 * the first progress report (-1 without a report), which tells a continued
 * job from a fresh one. */
#include <vantrel/vantrel.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static CD_HANDLE job;
static long long stopAfter = -1;
static long long firstReport = -1;

static void progress(int64_t downloaded, int64_t total) {
    (void)total;
    if (firstReport < 0) firstReport = downloaded;
    if (stopAfter >= 0 && downloaded >= stopAfter) CD_Stop(job);
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: job_child URL PATH THREADS SEGMENT [STOP_AFTER]\n");
        return 100;
    }
    CD_WCHAR path[4096];
    size_t n = strlen(argv[2]);
    if (n >= sizeof path / sizeof path[0]) return 101;
    for (size_t i = 0; i <= n; ++i) path[i] = (CD_WCHAR)(unsigned char)argv[2][i]; /* ASCII paths */
    if (argc > 5) stopAfter = atoll(argv[5]);
    job = CD_CreateDownlaoder();
    if (!job) return 102;
    CD_SetBasicInfo(job, argv[1], path);
    CD_SetDownlaodThreadMaxCount(job, atoi(argv[3]));
    CD_SetDownloadPartialLen(job, atoll(argv[4]));
    CD_RegisterProgressCallBack(job, progress);
    int result = CD_Start(job);
    CD_ReleaseDownloader(job);
    printf("first-report %lld\n", firstReport);
    return -result;
}
