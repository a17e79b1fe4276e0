/* Compiled as C: the public header must be usable from C, and the shared
 * library must be loadable and callable from a C host. */
#include <vantrel/vantrel.h>

#include <stdio.h>

int main(void) {
    static const CD_WCHAR path[] = {'n', 'o', 'p', 'e', 0};
    CD_HANDLE h = CD_CreateDownlaoder();
    if (!h) return 1;
    CD_SetBasicInfo(h, "", path);
    CD_SetDownlaodThreadMaxCount(h, 4);
    CD_SetDownloadPartialLen(h, 1024);
    if (CD_Pause(h) != 0 || CD_Resume(h) != 0) return 2;
    if (CD_Stop(h) != CD_STOP_NO_JOB) return 3;
    if (CD_StopFromSignal(NULL) != CD_STOP_NO_JOB) return 6;
    if (CD_AddRequestHeader(h, "X-Host: c") != 0 || CD_AddRequestHeader(h, "bad\r\n") != -1)
        return 5;
    CD_ClearRequestHeaders(h);
    if (CD_Start(h) != CD_START_PROBE_FAILED) return 4; /* empty URL */
    CD_ReleaseDownloader(h);
    CD_ReleaseDownloader(NULL);
    puts("c host ok");
    return 0;
}
