/*
 * Turns a Resource into its text message and back by walking one table of Field rows, so both
 * directions share the same names. resourceMessage refuses what text cannot carry, asks each row
 * for its lines and appends the body; parseResourceMessage starts from a default Resource and
 * hands each line's value to the row of that name. Defaults are left out of the message, so writer
 * and reader must be built with the same default Resource. Bad input is reported as
 * std::invalid_argument in both directions.
 */
#include "resource_text.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

namespace vtest {

namespace {

using Pair = std::pair<std::string, std::string>;

// Fields are separated by line ends alone, so a break inside a value would start a new field: an
// etag of "a\nstatus: 500" would be read back as an etag and a status.
std::string checkedLine(const std::string& value) {
    if (value.find_first_of("\r\n") != std::string::npos)
        throw std::invalid_argument("a line break in a resource field: " + value);
    return value;
}

int64_t number(const std::string& value) {
    size_t used = 0;
    const long long n = std::stoll(value, &used);
    // std::stoll stops quietly at the first character that is not a digit: for "12ab" it returns
    // 12 with used = 2, while the size is 4. It throws by itself for empty text and for values out
    // of range.
    if (used != value.size()) throw std::invalid_argument("not a number: " + value);
    return n;
}

bool flag(const std::string& value) {
    if (value == "1" || value == "true") return true;
    if (value == "0" || value == "false") return false;
    throw std::invalid_argument("not a flag: " + value);
}

// "Name: value" as a header pair.
Pair header(const std::string& value) {
    // Splits at the first colon, so a value may hold more of them. Spaces after the colon are
    // skipped; when nothing else follows, as in "X-A:", the value is empty, and the npos check
    // keeps substr from throwing.
    const auto colon = value.find(':');
    if (colon == std::string::npos) throw std::invalid_argument("not a header line: " + value);
    const auto start = value.find_first_not_of(' ', colon + 1);
    return {value.substr(0, colon), start == std::string::npos ? "" : value.substr(start)};
}

// The check runs on the joined text, so it covers the name as well as the value.
std::string headerText(const Pair& h) { return checkedLine(h.first + ": " + h.second); }

// One field of the text form: how to write it (nothing when it has its
// default value) and how to read it.
struct Field {
    const char* name;
    // Returns one string per line to write: none for a default value, several for a field that
    // repeats, such as extraHeader.
    std::function<std::vector<std::string>(const Resource&)> write;
    std::function<void(Resource&, const std::string&)> read;
};

// A field written as one line when it differs from a default Resource.
template <typename T>
Field field(const char* name, T Resource::*member, std::function<std::string(const T&)> toText,
            std::function<T(const std::string&)> fromText) {
    // Both lambdas capture by copy, since they are kept in the table long after the arguments of
    // this call are gone.
    return {name,
            [=](const Resource& r) {
                // Compares with a newly built Resource, so the defaults are not repeated here and
                // a changed default is picked up by itself.
                if (r.*member == Resource().*member) return std::vector<std::string>{};
                return std::vector<std::string>{toText(r.*member)};
            },
            [=](Resource& r, const std::string& v) { r.*member = fromText(v); }};
}

template <typename T>
Field numberField(const char* name, T Resource::*member) {
    // T is given explicitly because a lambda cannot be deduced as a std::function parameter.
    return field<T>(
        name, member, [](const T& n) { return std::to_string(n); },
        [](const std::string& v) { return static_cast<T>(number(v)); });
}

Field flagField(const char* name, bool Resource::*member) {
    return field<bool>(
        name, member, [](const bool& b) { return std::string(b ? "1" : "0"); }, flag);
}

Field stringField(const char* name, std::string Resource::*member) {
    // The check is needed just for writing; a value being read was cut from a single line and
    // cannot hold a '\n'.
    return field<std::string>(name, member, checkedLine, [](const std::string& v) { return v; });
}

const char* headLengthName(Resource::HeadLength h) {
    return h == Resource::HeadLength::Missing ? "missing"
           : h == Resource::HeadLength::Zero  ? "zero"
                                              : "normal";
}

// Searches by way of headLengthName, so the spellings stand in one place. A new enumerator has to
// be added to both functions: headLengthName calls anything it does not know "normal".
Resource::HeadLength headLengthOf(const std::string& v) {
    for (auto h :
         {Resource::HeadLength::Normal, Resource::HeadLength::Missing, Resource::HeadLength::Zero})
        if (v == headLengthName(h)) return h;
    throw std::invalid_argument("not a head length: " + v);
}

// Every field of Resource but `body` (the message's body), in the order of
// its declaration. A new field of Resource needs its row here; until it has
// one, a test that sets it fails in resourceMessage (see noTextForm).
const std::vector<Field>& fields() {
    // Built once, on the first call, and kept until the program ends, so the reference stays
    // valid. The order of the rows is the order of the lines in a message.
    static const std::vector<Field> table = {
        flagField("supportRanges", &Resource::supportRanges),
        numberField("status", &Resource::status),
        stringField("location", &Resource::location),
        numberField("getStatus", &Resource::getStatus),
        numberField("headStatus", &Resource::headStatus),
        field<Resource::HeadLength>(
            "headLength", &Resource::headLength,
            [](const Resource::HeadLength& h) { return std::string(headLengthName(h)); },
            headLengthOf),
        flagField("gzip", &Resource::gzip),
        numberField("stallMs", &Resource::stallMs),
        numberField("stallCount", &Resource::stallCount),
        numberField("stallAfterBytes", &Resource::stallAfterBytes),
        numberField("dropAfterBytes", &Resource::dropAfterBytes),
        numberField("dropCount", &Resource::dropCount),
        numberField("rateBytesPerSec", &Resource::rateBytesPerSec),
        numberField("firstGetRateBytesPerSec", &Resource::firstGetRateBytesPerSec),
        flagField("chunked", &Resource::chunked),
        {"extraHeader",
         [](const Resource& r) {
             // One line per header, in the order of the vector. The matching read appends instead
             // of assigning, which brings the list back in the same order.
             std::vector<std::string> lines;
             for (const Pair& h : r.extraHeaders) lines.push_back(headerText(h));
             return lines;
         },
         [](Resource& r, const std::string& v) { r.extraHeaders.push_back(header(v)); }},
        field<Pair>("requiredHeader", &Resource::requiredHeader, headerText, header),
        {"login",  // "basic|digest USER:PASSWORD" (a user holds no ':')
         [](const Resource& r) {
             const Resource::Login& l = r.login;
             // Left out only if all three parts are at these values. A digest login with no user
             // and no password is still written, as "digest :", and is read back as such.
             if (l.user.empty() && l.password.empty() && l.scheme == Resource::Login::Scheme::Basic)
                 return std::vector<std::string>{};
             const char* scheme = l.scheme == Resource::Login::Scheme::Digest ? "digest" : "basic";
             // The reader ends the user at the first colon after the space, so a colon in the user
             // would move the rest into the password. A colon in the password does no harm.
             if (l.user.find(':') != std::string::npos)
                 throw std::invalid_argument("a login user with ':': " + l.user);
             return std::vector<std::string>{
                 checkedLine(std::string(scheme) + " " + l.user + ":" + l.password)};
         },
         [](Resource& r, const std::string& v) {
             // For "basic bob:a:b" the space is at 5 and the colon at 9, so the user is the 3
             // characters from 6, "bob", and the password is "a:b". The positions are checked
             // below before they are used for the user and password.
             const auto space = v.find(' ');
             const auto colon = v.find(':', space == std::string::npos ? 0 : space);
             const std::string scheme = v.substr(0, space);
             if (space == std::string::npos || colon == std::string::npos ||
                 (scheme != "basic" && scheme != "digest"))
                 throw std::invalid_argument("not a login: " + v);
             r.login.scheme = scheme == "digest" ? Resource::Login::Scheme::Digest
                                                 : Resource::Login::Scheme::Basic;
             r.login.user = v.substr(space + 1, colon - space - 1);
             r.login.password = v.substr(colon + 1);
         }},
        field<Pair>("requiredGetHeader", &Resource::requiredGetHeader, headerText, header),
        numberField("forgeCount", &Resource::forgeCount),
        stringField("etag", &Resource::etag),
        stringField("lastModified", &Resource::lastModified),
        stringField("date", &Resource::date),
        flagField("honourIfRange", &Resource::honourIfRange),
        numberField("replaceAtRequest", &Resource::replaceAtRequest),
    };
    return table;
}

// What a server in another process cannot be given as text.
void noTextForm(const Resource& r) {
    // Refused instead of left out, so that a test cannot run unnoticed against a resource that
    // lacks part of its behaviour.
    if (r.forge) throw std::invalid_argument("a Resource with a forger has no text form");
    if (r.replacement)
        throw std::invalid_argument("a Resource with a replacement has no text form");
}

}  // namespace

std::string resourceMessage(const Resource& r) {
    noTextForm(r);
    std::string text;
    for (const Field& f : fields())
        for (const std::string& value : f.write(r))
            text += std::string(f.name) + ": " + value + "\n";
    // The body goes in raw after the empty line and may hold line breaks or NUL bytes. A Resource
    // with just gzip set and the body "abc" gives "gzip: 1\n\nabc"; with no field set, the message
    // starts with the empty line.
    return text + "\n" + r.body;
}

Resource parseResourceMessage(const std::string& message) {
    Resource r;
    size_t at = 0;
    for (;;) {
        // For "gzip: 1\n\nabc" the first end is 7 and at becomes 8; the next end is 8, so the line
        // is empty, at becomes 9 and the body is "abc".
        const size_t end = message.find('\n', at);
        if (end == std::string::npos)
            throw std::invalid_argument("a resource message without the empty line");
        const std::string line = message.substr(at, end - at);
        at = end + 1;
        if (line.empty()) break;
        // The separator is the colon with its space. Without one, field stays null and the line is
        // refused below, so colon + 2 is not computed from npos.
        const size_t colon = line.find(": ");
        const std::string name = line.substr(0, colon);
        const Field* field = nullptr;
        for (const Field& f : fields())
            if (colon != std::string::npos && name == f.name) field = &f;
        if (!field) throw std::invalid_argument("unknown resource field: " + line);
        try {
            field->read(r, line.substr(colon + 2));
        } catch (const std::logic_error&) {  // std::stoll's and ours
            // std::stoll may throw std::out_of_range, which is a logic_error but not an
            // invalid_argument. Turning both into one type lets vtest-serve, which catches only
            // invalid_argument, answer 400 with the offending line.
            throw std::invalid_argument("bad resource field: " + line);
        }
    }
    // When the message ends with the empty line, at equals its size and substr gives an empty body
    // instead of throwing.
    r.body = message.substr(at);
    return r;
}

}  // namespace vtest
