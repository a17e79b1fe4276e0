// A host process for the completion-window tests: runs one job and, at the
// stage named on its command line, creates PATH.at-STAGE and waits there to
// be killed. Exits with -CD_Start's result otherwise. A fourth argument
// "ranged" turns on the ranged length request.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "resume/stage_hook.h"
#include "test_util.h"
#include "vantrel/vantrel.h"

namespace {

std::string holdAt, marker;

void hold(const char* stage) {
    if (holdAt != stage) return;
    vtest::writeFile(marker, stage);
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: stage_child URL PATH STAGE [ranged]\n");
        return 100;
    }
    holdAt = argv[3];
    marker = std::string(argv[2]) + ".at-" + holdAt;
    vantrel::testing::setStageHook(hold);
    CD_HANDLE h = CD_CreateDownlaoder();
    CD_SetBasicInfo(h, argv[1], vtest::toU16(argv[2]).c_str());
    CD_SetDownloadPartialLen(h, 1048576);
    if (argc > 4 && std::string(argv[4]) == "ranged") CD_UseRangedLengthRequest(h, 1);
    const int result = CD_Start(h);
    CD_ReleaseDownloader(h);
    return -result;
}
