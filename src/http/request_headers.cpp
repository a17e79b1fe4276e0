#include "http/request_headers.h"

#include <cctype>
#include <cstring>
#include <string>

#include "engine/downloader.h"

namespace vantrel {

namespace {

std::string lowerName(const std::string& line) {
    std::string name = line.substr(0, line.find(':'));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Refused: these headers carry the range check's own terms; a host's value
// would make every range answer unusable.
bool isReserved(const std::string& name) {
    return name == "range" || name == "if-range" || name == "accept-encoding";
}

}  // namespace

bool addRequestHeader(Downloader& d, const char* line) {
    if (!line || !*line || std::strpbrk(line, "\r\n") || !std::strchr(line, ':')) return false;
    const std::string text(line);
    if (isReserved(lowerName(text))) return false;
    // The lines of a running job are read by its workers.
    return d.idle([&] { d.settings.requestHeaders.push_back(text); });
}

void clearRequestHeaders(Downloader& d) {
    d.idle([&] { d.settings.requestHeaders.clear(); });
}

curl_slist* appendRequestHeaders(curl_slist* list, const Downloader& d) {
    for (const std::string& line : d.settings.requestHeaders) {
        curl_slist* longer = curl_slist_append(list, line.c_str());
        if (!longer) break;  // out of memory: the request goes without the rest
        list = longer;
    }
    return list;
}

}  // namespace vantrel
