#include "http/request_headers.h"

#include <cctype>
#include <cstring>
#include <string>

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

bool isAddableHeaderLine(const char* line) {
    if (!line || !*line || std::strpbrk(line, "\r\n") || !std::strchr(line, ':')) return false;
    return !isReserved(lowerName(std::string(line)));
}

curl_slist* appendRequestHeaders(curl_slist* list, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        curl_slist* longer = curl_slist_append(list, line.c_str());
        if (!longer) break;  // out of memory: the request goes without the rest
        list = longer;
    }
    return list;
}

}  // namespace vantrel
