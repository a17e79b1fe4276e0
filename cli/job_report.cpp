/*
 * Maps the library's notice and trace codes to text and keeps no state. In job_setup.cpp, onNotice
 * consults startsAfresh before it prints noticeMessage's line, and onTrace prints what traceText
 * returns; both put the download's label in front.
 */
#include "job_report.h"

#include "vantrel/vantrel.h"

namespace vget {

std::string noticeMessage(int32_t notice) {
    switch (notice) {
        case CD_NOTICE_SAVED_OTHER_URL:
            return "the saved job is for another URL, starting afresh";
        case CD_NOTICE_SAVED_FILE_CHANGED:
            return "the remote file changed since the job was saved, starting afresh";
        case CD_NOTICE_SAVED_OTHER_LENGTH:
            return "the saved job is for a file of another length, starting afresh";
        case CD_NOTICE_SAVED_TEMP_SHORT:
            return "the work file is shorter than its resume file claims (changed by something "
                   "else), starting afresh";
        case CD_NOTICE_SAVED_UNUSABLE:
            return "the resume file holds no usable plan, starting afresh";
        case CD_NOTICE_SAVED_IDENTITY_UNREADABLE:
            return "the saved job's identity file cannot be read, starting afresh";
        case CD_NOTICE_REMOTE_CHANGED:
            return "the remote file changed during the download: starting over";
        case CD_NOTICE_RANGES_IGNORED:
            return "the server ignores ranges: going on with one connection";
        // Codes without a case land here too, and onNotice prints nothing for an empty string.
        default:
            return std::string();
    }
}

bool startsAfresh(int32_t notice) {
    // Keep in step with the "starting afresh" cases of noticeMessage: a match makes onNotice call
    // setContinuing(false). CD_NOTICE_REMOTE_CHANGED gives false, though its message says
    // "starting over".
    return notice == CD_NOTICE_SAVED_OTHER_URL || notice == CD_NOTICE_SAVED_FILE_CHANGED ||
           notice == CD_NOTICE_SAVED_OTHER_LENGTH || notice == CD_NOTICE_SAVED_TEMP_SHORT ||
           notice == CD_NOTICE_SAVED_UNUSABLE || notice == CD_NOTICE_SAVED_IDENTITY_UNREADABLE;
}

std::string traceText(int32_t kind, const std::string& line) {
    switch (kind) {
        case CD_TRACE_REQUEST:
            return "> " + line;
        case CD_TRACE_RESPONSE:
            return "< " + line;
        // Any other kind gets the note prefix, so no line is dropped.
        default:
            return "* " + line;
    }
}

}  // namespace vget
