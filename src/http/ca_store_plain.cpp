// The CA store for TLS libraries that take no store from the outside
// (Schannel): every connection reads the CA file as libcurl does.
#include "http/trust.h"

namespace vantrel {

struct CaStore::Impl {};

CaStore::CaStore(std::string) {}
CaStore::~CaStore() = default;
bool CaStore::attach(CURL*) { return false; }

}  // namespace vantrel
