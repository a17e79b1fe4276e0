/* A host of the installed library: downloads URL to OUTPUT (an ASCII path)
 * with four connections and 256 KiB segments, and exits 0 when CD_Start
 * reports the job done. Usage: consumer URL OUTPUT */
#include <vantrel/vantrel.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: consumer URL OUTPUT\n");
        return 2;
    }
    CD_WCHAR path[4096];
    size_t n = strlen(argv[2]);
    if (n >= sizeof path / sizeof path[0]) return 2;
    for (size_t i = 0; i <= n; ++i) path[i] = (CD_WCHAR)(unsigned char)argv[2][i];

    CD_HANDLE h = CD_CreateDownlaoder();
    if (!h) return 3;
    CD_SetBasicInfo(h, argv[1], path);
    CD_SetDownlaodThreadMaxCount(h, 4);
    CD_SetDownloadPartialLen(h, 256 * 1024);
    int result = CD_Start(h);
    CD_ReleaseDownloader(h);
    if (result != CD_OK) {
        fprintf(stderr, "consumer: CD_Start gave %d\n", result);
        return 1;
    }
    return 0;
}
