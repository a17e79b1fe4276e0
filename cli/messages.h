// The plain-words messages of a failed download, and the work files they name.
#pragma once

#include <cstdint>
#include <string>

namespace vget {

// A CD_Start that did not end with CD_OK, and what is known about why.
struct StartFailure {
    int32_t rc = 0;
    std::string url;
    std::string output;
    std::string reason;         // CD_GetLastError's line; may be empty
    int32_t giveUpSeconds = 0;  // the retry timeout the job ran with
    int32_t kind = 0;           // CD_GetLastFailureKind
    int32_t detail = 0;         // its detail
};

// The plain-words message for a failed CD_Start / CD_SimpleDownload result,
// naming the URL or the path concerned and, when known, the cause (the
// library's last failure). Empty for CD_OK. `keptOld`: the request went
// into a file beside an existing OUTPUT, which a failure leaves as it was.
std::string messageForStart(const StartFailure& f);
std::string messageForSimple(int32_t rc, const std::string& url, const std::string& output,
                             bool keptOld = false);

// "OUTPUT.tmp and OUTPUT.cfg", the work files a message names.
std::string workFilesText(const std::string& output);

// When `output` is a work file of a saved download B (B.tmp, B.cfg, B.id,
// B.lock, or B.cfg.new / B.id.new being written) and B.tmp or B.cfg stands:
// B. The library refuses such an OUTPUT, so nothing may touch it before the
// download starts. Else "".
std::string savedDownloadOwning(const std::string& output);

// The system's error text inside the library's line for a failed local
// write ("cannot write OUTPUT.tmp: No space left on device" gives "No space
// left on device"); the whole line when it has another form.
std::string writeFailureCause(const std::string& reason, const std::string& output);

}  // namespace vget
