// Points in the end of a job where a test build can hold the driver, to kill
// the process there. The shipped library has none.
#pragma once

namespace vantrel {

#if defined(VANTREL_TEST_HOOKS)
// "complete": every byte stored, the temporary file closed, before the last
// save; "saved": before the finished file is put in place; "renamed": the
// file in place, before the resume file is removed.
void atStage(const char* stage);
namespace testing {
void setStageHook(void (*hook)(const char* stage));
}  // namespace testing
#else
inline void atStage(const char*) {}
#endif

}  // namespace vantrel
