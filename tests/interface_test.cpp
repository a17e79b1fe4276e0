// The exported functions: defaults, settings, null handles, resources, and
// the symbol table of the shipped library.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "engine/downloader.h"
#include "test_util.h"
#include "vantrel/vantrel.h"

using vantrel::Downloader;

namespace {

// The tests call the exported CD_ functions on a handle and then read the engine object behind it.
// `of` makes that possible by casting the opaque CD_HANDLE back to the Downloader it points to, so
// the handle must be live and not null. Most tests set something through the interface and compare
// `settings` or `control` afterwards, without a server. The last two tests leave handles aside and
// compare sets of names: those declared in the public header, those listed in the .def file and
// those nm finds in the built libraries.
Downloader& of(CD_HANDLE h) { return *reinterpret_cast<Downloader*>(h); }

// Owns one downloader for the scope of a test, so it is released even when a failed ASSERT returns
// early. Don't copy it: both copies would release the same handle.
struct Handle {
    CD_HANDLE h = CD_CreateDownlaoder();
    ~Handle() { CD_ReleaseDownloader(h); }
};

TEST(InterfaceTest, NewDownloaderHasTheDefaults) {
    Handle d;
    ASSERT_NE(d.h, nullptr);
    Downloader& x = of(d.h);
    EXPECT_EQ(x.settings.threadCount, 32);
    EXPECT_EQ(x.settings.maxPasses, 2147483647);
    EXPECT_EQ(x.settings.partialLen, 10485760);
    EXPECT_EQ(x.settings.progressCallback, nullptr);
    EXPECT_FALSE(x.control.running);
    EXPECT_TRUE(x.work.segments.empty());
    // Checked with ASSERT because the next line dereferences it. A set event means not paused, so
    // a new job starts unpaused.
    ASSERT_TRUE(x.control.pauseEvent);
    EXPECT_TRUE(x.control.pauseEvent->isSet());
}

TEST(InterfaceTest, RequestHeaderLinesAreAddedInOrderRefusedWhenBrokenAndCleared) {
    Handle d;
    // Covers null, empty text, a CR or LF anywhere (even just at the end), a line without a colon,
    // and the names Range, If-Range and Accept-Encoding, here with differing case or a space
    // before the colon.
    const char* const refused[] = {
        nullptr,   "",       "X-Token: a\r\n",   "X-Token: a\nX-Other: b", "X-Token: a\rb",
        "NoColon", "Empty;", "Range: bytes=0-1", "if-range: \"v1\"",       "Accept-Encoding : gzip",
    };
    for (const char* line : refused)
        EXPECT_EQ(CD_AddRequestHeader(d.h, line), -1) << (line ? line : "null");
    EXPECT_TRUE(of(d.h).settings.requestHeaders.empty());
    EXPECT_EQ(CD_AddRequestHeader(d.h, "Authorization: Bearer t0k3n"), 0);
    EXPECT_EQ(CD_AddRequestHeader(d.h, "X-Trace: 1"), 0);
    // A repeated name is neither merged nor replaced: both X-Trace lines must be in the list, in
    // the order of the calls.
    EXPECT_EQ(CD_AddRequestHeader(d.h, "X-Trace: 2"), 0);
    EXPECT_EQ(
        of(d.h).settings.requestHeaders,
        (std::vector<std::string>{"Authorization: Bearer t0k3n", "X-Trace: 1", "X-Trace: 2"}));
    CD_ClearRequestHeaders(d.h);
    EXPECT_TRUE(of(d.h).settings.requestHeaders.empty());
    EXPECT_EQ(CD_AddRequestHeader(nullptr, "X-Trace: 1"), -1);
    CD_ClearRequestHeaders(nullptr);
}

TEST(InterfaceTest, SetBasicInfoStoresUrlAndFormsTempPathAndReplacesBoth) {
    Handle d;
    CD_SetBasicInfo(d.h, "http://a/x", u"D:\\dl\\a.zip");
    EXPECT_EQ(of(d.h).settings.url, "http://a/x");
    // ".tmp" is appended to the whole path and replaces no extension. The second path below has
    // its only dot in a directory name, which must not be taken for an extension either.
    EXPECT_EQ(of(d.h).settings.tempPath, u"D:\\dl\\a.zip.tmp");
    CD_SetBasicInfo(d.h, "http://b/y", u"out/build.7/data");
    EXPECT_EQ(of(d.h).settings.url, "http://b/y");
    EXPECT_EQ(of(d.h).settings.tempPath, u"out/build.7/data.tmp");
    // A null URL or path changes nothing.
    CD_SetBasicInfo(d.h, nullptr, u"other");
    CD_SetBasicInfo(d.h, "http://c/", nullptr);
    EXPECT_EQ(of(d.h).settings.url, "http://b/y");
    EXPECT_EQ(of(d.h).settings.tempPath, u"out/build.7/data.tmp");
}

TEST(InterfaceTest, ThreadCountIsClampedAndPartialLenBelowOneIsIgnored) {
    struct Case {
        int32_t in, out;
    };
    for (Case c : {Case{1, 1}, Case{100, 100}, Case{7, 7}, Case{0, 1}, Case{-5, 1}, Case{101, 100},
                   Case{INT32_MAX, 100}, Case{INT32_MIN, 1}}) {
        // A fresh handle for each case, so a result can't be left over from the case before.
        Handle d;
        CD_SetDownlaodThreadMaxCount(d.h, c.in);
        EXPECT_EQ(of(d.h).settings.threadCount, c.out) << c.in;
    }
    Handle d;
    // A value other than the default 10485760, so that an ignored call can be told from one that
    // resets the length.
    CD_SetDownloadPartialLen(d.h, 4096);
    EXPECT_EQ(of(d.h).settings.partialLen, 4096);
    CD_SetDownloadPartialLen(d.h, 0);
    CD_SetDownloadPartialLen(d.h, -1);
    CD_SetDownloadPartialLen(d.h, INT64_MIN);
    EXPECT_EQ(of(d.h).settings.partialLen, 4096);
    CD_SetDownloadPartialLen(d.h, 1);
    EXPECT_EQ(of(d.h).settings.partialLen, 1);
}

void someCallback(int64_t, int64_t) {}

TEST(InterfaceTest, PauseResumeAndCallbackReturnZeroAndAct) {
    Handle d;
    EXPECT_EQ(CD_Pause(d.h), 0);
    // Repeating a pause or a resume is no error: it returns 0 again and leaves the event as it
    // was.
    EXPECT_EQ(CD_Pause(d.h), 0);
    EXPECT_FALSE(of(d.h).control.pauseEvent->isSet());
    EXPECT_EQ(CD_Resume(d.h), 0);
    EXPECT_EQ(CD_Resume(d.h), 0);
    EXPECT_TRUE(of(d.h).control.pauseEvent->isSet());
    EXPECT_EQ(CD_RegisterProgressCallBack(d.h, someCallback), 0);
    EXPECT_EQ(of(d.h).settings.progressCallback, &someCallback);
    EXPECT_EQ(CD_RegisterProgressCallBack(d.h, nullptr), 0);
    EXPECT_EQ(of(d.h).settings.progressCallback, nullptr);
}

TEST(InterfaceTest, NullHandlesNeverCrash) {
    CD_ReleaseDownloader(nullptr);
    CD_SetBasicInfo(nullptr, "http://x/", u"p");
    CD_SetDownlaodThreadMaxCount(nullptr, 3);
    CD_SetDownloadPartialLen(nullptr, 3);
    EXPECT_EQ(CD_RegisterProgressCallBack(nullptr, someCallback), 0);
    EXPECT_EQ(CD_Pause(nullptr), 0);
    EXPECT_EQ(CD_Resume(nullptr), 0);
    EXPECT_EQ(CD_Start(nullptr), CD_START_PROBE_FAILED);
    EXPECT_EQ(CD_Stop(nullptr), CD_STOP_NO_JOB);
    // The URL and the path are left out in turn; either one missing is enough to fail the setup.
    EXPECT_EQ(CD_SimpleDownload(nullptr, nullptr, u"x"), CD_SIMPLE_SETUP_FAILED);
    EXPECT_EQ(CD_SimpleDownload("http://127.0.0.1:1/", nullptr, nullptr), CD_SIMPLE_SETUP_FAILED);
}

TEST(InterfaceTest, StopWithNoJobRunningIsNotKept) {
    Handle d;
    EXPECT_EQ(CD_Stop(d.h), CD_STOP_NO_JOB);
    // A request that stayed set here would still be there when the next job starts.
    EXPECT_FALSE(of(d.h).stopRequested());
}

TEST(InterfaceTest, StartWithoutBasicInfoFailsTheProbe) {
    Handle d;
    EXPECT_EQ(CD_Start(d.h), CD_START_PROBE_FAILED);
}

// Counts directory entries, which include ".", ".." and the descriptor opendir itself holds. Only
// the difference between two calls means anything; the result is 0 when the directory can't be
// opened.
int openDescriptors() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++n;
        closedir(dir);
    }
    return n;
}

TEST(InterfaceTest, CreateAndReleaseInALoopDoesNotGrowOpenDescriptors) {
    // Warm-up rounds: descriptors opened once per process on first use are then already part of
    // `before` and don't look like a leak.
    for (int i = 0; i < 10; ++i) CD_ReleaseDownloader(CD_CreateDownlaoder());
    const int before = openDescriptors();
    for (int i = 0; i < 2000; ++i) {
        CD_HANDLE h = CD_CreateDownlaoder();
        ASSERT_NE(h, nullptr);
        // Releasing a paused downloader must free its resources too. One descriptor lost per round
        // would show up as 2000 more at the end.
        CD_Pause(h);
        CD_SetBasicInfo(h, "http://127.0.0.1/", u"x");
        CD_ReleaseDownloader(h);
    }
    EXPECT_EQ(openDescriptors(), before);
}

#ifndef VANTREL_SHARED_LIBRARY
#  error "VANTREL_SHARED_LIBRARY must name the built libvantrel.so"
#endif

// Asks nm for the dynamic symbols the library itself defines, leaving out its imports. The set is
// empty if the command can't be started, which fails the comparisons in the callers.
std::set<std::string> definedDynamicSymbols(const std::string& library) {
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only '" + library + "'";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return names;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        // nm puts the name last: "0000000000001139 T CD_Pause" yields "CD_Pause".
        const size_t sp = l.rfind(' ');
        if (sp != std::string::npos) names.insert(l.substr(sp + 1));
    }
    pclose(p);
    return names;
}

// The names of the module-definition file, the one list of the exports.
std::set<std::string> defExports(const std::string& defFile) {
    std::set<std::string> names;
    std::ifstream in(defFile);
    std::string line;
    bool inExports = false;
    while (std::getline(in, line)) {
        // Cuts off a comment that starts with ';'. Without one, find returns npos and substr keeps
        // the whole line.
        line = line.substr(0, line.find(';'));
        std::istringstream words(line);
        std::string name, ordinal;
        // An entry such as "CD_Pause @3" gives the name and "@3". Lines before EXPORTS, and
        // entries without an ordinal, are not collected.
        words >> name >> ordinal;
        if (name == "EXPORTS")
            inExports = true;
        else if (inExports && !ordinal.empty() && ordinal[0] == '@')
            names.insert(name);
    }
    return names;
}

// The functions that the public header declares with CD_API.
std::set<std::string> declaredExports() {
    std::set<std::string> names;
    std::istringstream header(vtest::readFile(VANTREL_PUBLIC_HEADER));
    for (std::string line; std::getline(header, line);) {
        // The macro must stand at the very start of the line, so its #define and indented text
        // don't count.
        if (line.rfind("CD_API ", 0) != 0) continue;
        const size_t open = line.find('(');
        // The name runs from the last space before '(' up to it. In "CD_API int32_t
        // CD_Stop(CD_HANDLE h);" `open` is 22 and `start` is 15, which gives the seven characters
        // of CD_Stop.
        const size_t start = line.rfind(' ', open) + 1;
        if (open != std::string::npos) names.insert(line.substr(start, open - start));
    }
    return names;
}

TEST(InterfaceTest, SharedLibraryExportsExactlyTheCdFunctions) {
    const std::set<std::string> expected = declaredExports();
    // The ten of the interface and CD_Stop at least, spelt as hosts call them.
    for (const char* name :
         {"CD_CreateDownlaoder", "CD_Pause", "CD_RegisterProgressCallBack", "CD_ReleaseDownloader",
          "CD_Resume", "CD_SetBasicInfo", "CD_SetDownlaodThreadMaxCount",
          "CD_SetDownloadPartialLen", "CD_SimpleDownload", "CD_Start", "CD_Stop"})
        EXPECT_EQ(expected.count(name), 1u) << name;
    // The .def file lists exactly what the header declares.
    EXPECT_EQ(defExports(VANTREL_DEF_FILE), expected);
    std::set<std::string> got = definedDynamicSymbols(VANTREL_SHARED_LIBRARY);
    // Version nodes of the linker are not functions.
    for (auto it = got.begin(); it != got.end();)
        it = (it->find('@') != std::string::npos) ? got.erase(it) : ++it;
    // Equality works both ways: an internal symbol that leaks out fails the test just as a missing
    // function does.
    EXPECT_EQ(got, expected);
}

TEST(InterfaceTest, PaliskExportsTheFiveThreadFunctions) {
    std::set<std::string> got = definedDynamicSymbols(PALISK_SHARED_LIBRARY);
    const std::set<std::string> expected = {"Thread_Create", "Thread_Start", "Thread_WaitComplete",
                                            "Thread_Stop", "Thread_Release"};
    // No names with '@' are filtered out here, so a version node in this library would fail the
    // test.
    EXPECT_EQ(got, expected);
}

}  // namespace
