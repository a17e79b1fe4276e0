/* A Windows host that loads vantrel.dll with LoadLibraryW and calls its
 * exports through GetProcAddress by ordinal: a download of a few segments to
 * a path with non-ASCII characters, with progress reports, compared byte for
 * byte with the served file. VTEST_HTTP names the server; VTEST_HOST_FILE is
 * the file it serves at /host.bin. Prints "ordinal host ok" on success. */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "vantrel/vantrel.h" /* the result codes; every call goes by ordinal */

/* Resolves the library's exports at run time through these function pointer types, so no import
   library is linked. After the ordinal table is checked against the export names, one handle
   carries the real download and then three further starts on device names. The progress callback
   has no context argument, so it leaves its tallies in file-level statics, which main reads once
   the handle is released. Results of the starts are kept in locals and looked at only after both
   files have been read back. */
typedef void* (*CreateFn)(void);
typedef int32_t (*RegisterFn)(void*, void (*)(int64_t, int64_t));
typedef void (*ReleaseFn)(void*);
typedef void (*BasicInfoFn)(void*, const char*, const wchar_t*);
typedef void (*ThreadsFn)(void*, int32_t);
typedef void (*PartialLenFn)(void*, int64_t);
typedef int32_t (*StartFn)(void*);

/* Position fixes the expected ordinal: index i must be exported at ordinal i + 1, so
   CD_SetBasicInfo at index 5 is ordinal 6. Inserting or reordering a name shifts every later
   expectation, and the literal ordinals in main must then change too. */
static const char* const names[] = {"CD_CreateDownlaoder",
                                    "CD_Pause",
                                    "CD_RegisterProgressCallBack",
                                    "CD_ReleaseDownloader",
                                    "CD_Resume",
                                    "CD_SetBasicInfo",
                                    "CD_SetDownlaodThreadMaxCount",
                                    "CD_SetDownloadPartialLen",
                                    "CD_SimpleDownload",
                                    "CD_Start",
                                    "CD_Stop"};

static int reports;
/* Starting at -1 lets a first report of 0 bytes pass, since 0 < -1 is false. */
static int64_t lastDone = -1, lastTotal = -1;
static int backwards;

/* Only a strict drop counts as backwards; a repeated value is accepted. */
static void progress(int64_t done, int64_t total) {
    if (done < lastDone) ++backwards;
    lastDone = done;
    lastTotal = total;
    ++reports;
}

static int fail(const char* what) {
    printf("ordinal host: %s\n", what);
    return 1;
}

/* Returns a malloc'd buffer that the caller frees, or NULL when the file cannot be opened or read
   whole. The size is left untouched if the open fails. */
static char* readAll(const wchar_t* path, long* size) {
    FILE* f = _wfopen(path, L"rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    *size = ftell(f);
    fseek(f, 0, SEEK_SET);
    /* An empty file still gets one byte, because malloc(0) may return NULL and would then look
       like a read failure. */
    char* data = malloc(*size > 0 ? *size : 1);
    if (data && fread(data, 1, *size, f) != (size_t)*size) {
        free(data);
        data = NULL;
    }
    fclose(f);
    return data;
}

static FARPROC byOrdinal(HMODULE m, int ordinal) {
    /* The macro puts the ordinal in the low word of a pointer, which GetProcAddress takes as an
       ordinal instead of a name string. */
    return GetProcAddress(m, MAKEINTRESOURCEA(ordinal));
}

int main(void) {
    const char* base = getenv("VTEST_HTTP");
    const char* served = getenv("VTEST_HOST_FILE");
    if (!base || !served) return fail("VTEST_HTTP and VTEST_HOST_FILE must be set");

    HMODULE m = LoadLibraryW(L"vantrel.dll");
    if (!m) return fail("LoadLibraryW(vantrel.dll) failed");
    /* Ordinals 1..11 are the names in this order. */
    for (int i = 0; i < 11; ++i) {
        FARPROC named = GetProcAddress(m, names[i]);
        /* The null test comes first: if both lookups failed, the two null addresses would compare
           equal. */
        if (!named || named != byOrdinal(m, i + 1)) {
            printf("ordinal host: %s is not at ordinal %d\n", names[i], i + 1);
            return 1;
        }
    }

    CreateFn create = (CreateFn)byOrdinal(m, 1);
    RegisterFn registerProgress = (RegisterFn)byOrdinal(m, 3);
    ReleaseFn release = (ReleaseFn)byOrdinal(m, 4);
    BasicInfoFn basicInfo = (BasicInfoFn)byOrdinal(m, 6);
    ThreadsFn threads = (ThreadsFn)byOrdinal(m, 7);
    PartialLenFn partialLen = (PartialLenFn)byOrdinal(m, 8);
    StartFn start = (StartFn)byOrdinal(m, 10);

    wchar_t dir[MAX_PATH + 64];
    DWORD n = GetTempPathW(MAX_PATH, dir);
    if (n == 0) return fail("GetTempPathW failed");
    /* GetTempPathW returns the length without the terminator, and the path ends in a backslash, so
       the directory name is appended at dir + n. The process id keeps concurrent runs apart. */
    swprintf(dir + n, 64, L"vhost-%lu-ĉeĥ-文件", (unsigned long)GetCurrentProcessId());
    if (!CreateDirectoryW(dir, NULL)) return fail("CreateDirectoryW failed");
    wchar_t path[MAX_PATH + 128];
    swprintf(path, MAX_PATH + 128, L"%ls\\résumé-данные.bin", dir);

    char url[512];
    snprintf(url, sizeof url, "%s/host.bin", base);
    void* h = create();
    if (!h) return fail("CD_CreateDownlaoder gave null");
    basicInfo(h, url, path);
    threads(h, 3);
    partialLen(h, (int64_t)300 * 1024); /* a few segments */
    if (registerProgress(h, progress) != 0)
        return fail("CD_RegisterProgressCallBack did not return 0");
    int32_t result = start(h);
    /* A device name, as Windows reads it in any directory and with any
       extension, is no file to download into. */
    static const wchar_t* const devices[] = {L"nul", L"con.txt", L"aux.bin"};
    int deviceRefused = 1;
    for (int i = 0; i < 3; ++i) {
        wchar_t device[MAX_PATH + 128];
        swprintf(device, MAX_PATH + 128, L"%ls\\%ls", dir, devices[i]);
        basicInfo(h, url, device);
        /* The same handle is started again with only its target changed. One different result
           clears the flag for good. */
        if (start(h) != CD_START_TEMP_OPEN_FAILED) deviceRefused = 0;
    }
    release(h);
    release(NULL);

    long expectedSize = 0, gotSize = 0;
    wchar_t servedWide[1024];
    MultiByteToWideChar(CP_UTF8, 0, served, -1, servedWide, 1024);
    char* expected = readAll(servedWide, &expectedSize);
    char* got = readAll(path, &gotSize);
    int ok = 1;
    if (result != 0)
        ok = fail("CD_Start did not return 0");
    else if (!expected)
        ok = fail("cannot read VTEST_HOST_FILE");
    else if (!got)
        ok = fail("the downloaded file is missing");
    else if (gotSize != expectedSize || memcmp(got, expected, gotSize) != 0)
        ok = fail("the downloaded bytes differ");
    else if (reports < 2 || backwards || lastDone != expectedSize || lastTotal != expectedSize)
        ok = fail("progress reports are wrong");
    else if (!deviceRefused)
        ok = fail("CD_Start did not refuse a device name with CD_START_TEMP_OPEN_FAILED");
    free(expected);
    free(got);
    DeleteFileW(path);
    /* RemoveDirectoryW removes only an empty directory, so the file has to be deleted first. */
    RemoveDirectoryW(dir);
    /* The function pointers become invalid here, so this follows the last call through them. */
    FreeLibrary(m);
    if (ok != 1) return 1;
    printf("ordinal host ok (%d progress reports, %ld bytes)\n", reports, gotSize);
    return 0;
}
