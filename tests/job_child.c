/* A host process for the crash tests: runs one job through the shipped
 * library and exits with CD_Start's result (0..4 for 0..-4). */
#include <vantrel/vantrel.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: job_child URL PATH THREADS SEGMENT\n");
        return 100;
    }
    CD_WCHAR path[4096];
    size_t n = strlen(argv[2]);
    if (n >= sizeof path / sizeof path[0]) return 101;
    for (size_t i = 0; i <= n; ++i) path[i] = (CD_WCHAR)(unsigned char)argv[2][i]; /* ASCII paths */
    CD_HANDLE h = CD_CreateDownlaoder();
    if (!h) return 102;
    CD_SetBasicInfo(h, argv[1], path);
    CD_SetDownlaodThreadMaxCount(h, atoi(argv[3]));
    CD_SetDownloadPartialLen(h, atoll(argv[4]));
    int result = CD_Start(h);
    CD_ReleaseDownloader(h);
    return -result;
}
