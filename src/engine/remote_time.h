// The remote file's time on the local one: the finished file gets the
// Last-Modified of the length request (CD_SetRemoteTime), and an existing
// file counts as current only when it is not older (CD_SetTimestamping).
#pragma once

#include "platform/wide.h"

namespace vantrel {

class Downloader;

// Gives `d`'s temporary file, closed and complete, the remote file's
// Last-Modified as its modification time, when the job is to and the
// length request gave one.
void giveRemoteTime(const Downloader& d);

// False when the job compares times and the file at `finalPath` is older
// than the remote file's Last-Modified; true otherwise (also without a
// Last-Modified, when there is nothing to compare with).
bool notOlderThanRemote(const Downloader& d, const WideString& finalPath);

}  // namespace vantrel
