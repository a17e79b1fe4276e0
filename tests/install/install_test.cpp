// The installed tree as its users meet it: `cmake --install` into a fresh
// temporary prefix, C hosts built against that prefix alone (the CMake
// package and pkg-config) and run against a loopback server, the installed
// vantrel-get and its man page.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_server.h"

#if !defined(VANTREL_BUILD_DIR) || !defined(VANTREL_SOURCE_DIR) || !defined(CONSUMER_SOURCE_DIR)
#  error "the build, source and consumer directories must be given"
#endif

using namespace vtest;

namespace {

// Checks an installed copy of the library from outside, by running shell commands and reading the
// files they leave. The fixture installs once for the whole suite and keeps the prefix, the copied
// consumer sources and the install result in static members, which the tests share. Each command
// goes through one helper that returns exit status and output together, so a failed check can
// print the log. Tests must leave the prefix as they found it, since the ones after them use the
// same tree; build directories get names of their own under the same temporary root.
constexpr std::int64_t KiB = 1024;

// A status of -1 means the command could not be started; otherwise it is the exit code, or 128
// plus the signal number.
struct Result {
    int status = -1;
    std::string out;  // standard output and error
};

// Inside single quotes the shell takes each character literally, so only the quote itself needs
// care: it closes the string, adds an escaped quote and opens it again. For example a'b becomes
// 'a'\''b'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command with nothing in its environment that could lead a
// compiler, pkg-config, CMake or the loader to the build tree.
Result sh(const std::string& command) {
    // The command passes through two shells, the one popen starts and the inner sh -c, so it is
    // quoted once more here; arguments the caller has quoted stay whole in the inner shell. The
    // redirection stands outside the quotes and so covers errors of env and of the inner shell
    // too.
    const std::string clean =
        "env -u CMAKE_PREFIX_PATH -u PKG_CONFIG_PATH -u PKG_CONFIG_LIBDIR -u LD_LIBRARY_PATH "
        "-u CPATH -u C_INCLUDE_PATH -u LIBRARY_PATH sh -c " +
        quote(command) + " 2>&1";
    Result r;
    FILE* p = popen(clean.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // The output has been read to its end by now, so the child cannot be blocked on a full pipe
    // while pclose waits for it.
    const int status = pclose(p);
    // Follows the shell's own convention for signals: an end by signal 9 gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Every file and symbolic link below dir, as paths relative to it.
std::set<std::string> filesBelow(const std::string& dir) {
    std::set<std::string> files;
    // Symbolic links are listed and not followed, and sed strips the leading "./", so the names
    // compare directly with paths relative to the prefix.
    Result r = sh("cd " + quote(dir) + " && find . ! -type d | sed 's|^\\./||'");
    size_t start = 0;
    for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
        files.insert(r.out.substr(start, nl - start));
    return files;
}

bool isElf(const std::string& path) {
    // The literal is in two pieces because E is a hexadecimal digit: written as one, the escape
    // would swallow it. A file shorter than four bytes simply compares unequal.
    return readFile(path).compare(0, 4,
                                  "\x7f"
                                  "ELF") == 0;
}

// The RPATH and RUNPATH entries of an ELF file, as readelf prints them.
std::vector<std::string> searchPaths(const std::string& elf) {
    std::vector<std::string> paths;
    Result r = sh("readelf -d " + quote(elf));
    // The second group is the text between the brackets: "(RUNPATH) Library runpath:
    // [$ORIGIN/../lib]" gives "$ORIGIN/../lib". A list of several directories stays one string,
    // with its colons.
    static const std::regex entry(R"(\((RPATH|RUNPATH)\)\s+Library r(?:un)?path: \[([^\]]*)\])");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), entry), end; it != end; ++it)
        paths.push_back((*it)[2]);
    return paths;
}

class InstalledTree : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = makeTempDir();
        prefix_ = root_ + "/prefix";
        install_ = sh(std::string("cmake --install ") + quote(VANTREL_BUILD_DIR) + " --prefix " +
                      quote(prefix_));
        // The host's sources are copied out, so that its build knows of no
        // directory but the prefix.
        consumer_ = root_ + "/consumer-src";
        Result copy = sh("cp -r " + quote(CONSUMER_SOURCE_DIR) + " " + quote(consumer_));
        // A failed copy takes the place of the install result, so that SetUp reports it as well.
        if (copy.status != 0) install_ = copy;
    }
    static void TearDownTestSuite() { removeTree(root_); }

    // A fatal failure here keeps the test body from running, so no test works on an incomplete
    // tree, and each one shows the install log.
    void SetUp() override { ASSERT_EQ(install_.status, 0) << install_.out; }

    // Gives a path relative to the prefix, as filesBelow lists it; wrap it in at() to open the
    // file.
    static std::string lib(const std::string& name) {
        return std::string(INSTALL_LIBDIR) + "/" + name;
    }
    static std::string at(const std::string& relative) { return prefix_ + "/" + relative; }

    // Builds the consumer program against the prefix with find_package,
    // asking for `version` ("" for any); returns the configure and build log.
    static Result buildWithCMake(const std::string& buildDir, const std::string& version) {
        // The build runs only if configuring succeeded, so a non-zero status can come from either
        // step and the log tells which.
        return sh("cmake -S " + quote(consumer_) + " -B " + quote(buildDir) +
                  " -DCMAKE_C_COMPILER=" + quote(VANTREL_C_COMPILER) + " -DCMAKE_PREFIX_PATH=" +
                  quote(prefix_) + " -DVANTREL_WANT_VERSION=" + quote(version) +
                  " && cmake --build " + quote(buildDir));
    }

    // Downloads a fresh resource with `program URL OUTPUT [args...]` and
    // checks the bytes; `args` come before URL.
    void expectDownload(const std::string& program, const std::string& args) {
        TestServer server;
        Resource r;
        // With segments of 256 KiB this is eight full ones and a last one of 7 bytes, so the
        // uneven end is covered too.
        r.body = randomBytes(2 * 1024 * KiB + 7, 91);
        server.set("/file.bin", r);
        const std::string output = root_ + "/downloaded.bin";
        // A file left from an earlier call would otherwise pass for this download.
        std::remove(output.c_str());
        Result run = sh(quote(program) + " " + args + " " + quote(server.url("/file.bin")) + " " +
                        quote(output));
        EXPECT_EQ(run.status, 0) << run.out;
        // Compared inside EXPECT_TRUE so that a failure does not print two megabytes of random
        // bytes.
        EXPECT_TRUE(readFile(output) == r.body)
            << "the downloaded file differs from the served one";
        size_t gets = 0;
        // Only GET requests count as segments; a request by another method must not make an uncut
        // download look cut.
        for (const auto& req : server.requests("/file.bin")) gets += req.method == "GET";
        EXPECT_GE(gets, 2u) << "the download was not cut into segments";
        std::remove(output.c_str());
    }

    static std::string root_, prefix_, consumer_;
    static Result install_;
};

std::string InstalledTree::root_, InstalledTree::prefix_, InstalledTree::consumer_;
Result InstalledTree::install_;

TEST_F(InstalledTree, HoldsExactlyTheLibrariesHeadersProgramAndPackageFiles) {
    const std::string v = VANTREL_VERSION, major = VANTREL_VERSION_MAJOR;
    std::set<std::string> expected = {
        std::string(INSTALL_BINDIR) + "/vantrel-get",
        std::string(INSTALL_INCLUDEDIR) + "/vantrel/vantrel.h",
        std::string(INSTALL_INCLUDEDIR) + "/palisk/palisk.h",
        lib("libvantrel.so"),
        lib("libvantrel.so." + major),
        lib("libvantrel.so." + v),
        lib("libpalisk.so"),
        lib("libpalisk.so." + major),
        lib("libpalisk.so." + v),
        lib("cmake/Vantrel/VantrelConfig.cmake"),
        lib("cmake/Vantrel/VantrelConfigVersion.cmake"),
        lib("cmake/Vantrel/VantrelTargets.cmake"),
        lib("cmake/Vantrel/" VANTREL_TARGETS_CONFIG_FILE),
        lib("pkgconfig/vantrel.pc"),
        std::string(INSTALL_DOCDIR) + "/copyright",
        std::string(INSTALL_DOCDIR) + "/changelog.gz",
    };
    if (HAVE_MAN_PAGE) expected.insert(std::string(INSTALL_MANDIR) + "/man1/vantrel-get.1.gz");
    EXPECT_EQ(filesBelow(prefix_), expected);  // nothing of bench/, tests/ or scripts/

    for (const std::string name : {"libvantrel", "libpalisk"}) {
        SCOPED_TRACE(name);
        const std::string soname = name + ".so." + major;
        char target[256] = {};
        // readlink writes no terminating null: the zeroed buffer and the size less one provide it.
        // The target must be the bare file name, without a directory, and a failed call gives -1,
        // which no length equals.
        EXPECT_EQ(readlink(at(lib(name + ".so")).c_str(), target, sizeof target - 1),
                  (ssize_t)soname.size());
        EXPECT_EQ(std::string(target), soname);
        Result r = sh("readelf -d " + quote(at(lib(name + ".so." + v))));
        EXPECT_NE(r.out.find("Library soname: [" + soname + "]"), std::string::npos) << r.out;
    }
}

TEST_F(InstalledTree, NamesNeitherTheBuildNorTheSourceTree) {
    const std::string buildDir = VANTREL_BUILD_DIR, sourceDir = VANTREL_SOURCE_DIR;
    for (const std::string& f : filesBelow(prefix_)) {
        SCOPED_TRACE(f);
        const std::string path = at(f);
        // Reading follows symbolic links, so the .so links are judged as the libraries they point
        // to.
        if (isElf(path)) {
            // Debug information may name the sources; what the loader reads may not.
            for (const std::string& p : searchPaths(path))
                EXPECT_EQ(p.rfind("$ORIGIN", 0), 0u) << p;
        } else {
            // Compressed files are unpacked first, as a path inside them would not be found in the
            // packed bytes.
            const std::string text = f.size() > 3 && f.compare(f.size() - 3, 3, ".gz") == 0
                                         ? gzipDecompress(readFile(path))
                                         : readFile(path);
            EXPECT_EQ(text.find(buildDir), std::string::npos);
            EXPECT_EQ(text.find(sourceDir), std::string::npos);
        }
    }
    // vantrel.pc names the prefix it was installed into.
    const std::string pc = readFile(at(lib("pkgconfig/vantrel.pc")));
    // The newline is part of the match, so a longer path that merely begins with the prefix does
    // not pass.
    EXPECT_EQ(pc.rfind("prefix=" + prefix_ + "\n", 0), 0u) << pc;
}

TEST_F(InstalledTree, HostsBuiltAgainstThePrefixAloneDownload) {
    const std::string pcDir = at(lib("pkgconfig"));
    const std::string pkgConfigBinary = root_ + "/pkg-config-consumer";
    // An empty build command stands for buildWithCMake.
    struct Way {
        const char* name;
        std::string build;    // shell command
        std::string program;  // what it makes
    };
    // PKG_CONFIG_PATH is exported inside the command because sh() clears it from the environment,
    // and as a separate statement because both $(...) substitutions need it. They are left
    // unquoted so that the shell splits the flags into words.
    const Way ways[] = {
        {"find_package(Vantrel CONFIG REQUIRED)", "", root_ + "/cmake-consumer/consumer"},
        {"pkg-config --cflags --libs vantrel",
         "export PKG_CONFIG_PATH=" + quote(pcDir) + "; " + quote(VANTREL_C_COMPILER) +
             " -std=c11 -o " + quote(pkgConfigBinary) + " " + quote(consumer_ + "/consumer.c") +
             " $(" + quote(PKG_CONFIG_COMMAND) + " --cflags --libs vantrel) -Wl,-rpath,$(" +
             quote(PKG_CONFIG_COMMAND) + " --variable=libdir vantrel)",
         pkgConfigBinary},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        Result build =
            way.build.empty() ? buildWithCMake(root_ + "/cmake-consumer", "") : sh(way.build);
        ASSERT_EQ(build.status, 0) << build.out;
        for (const std::string& p : searchPaths(way.program))
            EXPECT_EQ(p.rfind(prefix_, 0), 0u) << p;
        // No extra arguments: consumer.c accepts exactly URL and OUTPUT.
        expectDownload(way.program, "");
    }
}

TEST_F(InstalledTree, FindPackageAcceptsOnlyTheSameMajorVersion) {
    const int major = std::stoi(VANTREL_VERSION_MAJOR);
    const struct {
        std::string version;
        bool found;
    } cases[] = {
        {VANTREL_VERSION, true},
        {std::to_string(major) + ".0", true},
        {std::to_string(major + 1) + ".0", false},
        {"99.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // Each version gets its own build directory, because CMake's cache would remember a
        // package found by an earlier configure.
        const std::string dir = root_ + "/version-" + c.version;
        // Configuring is enough here, since find_package accepts or refuses the version at that
        // step.
        Result r = sh("cmake -S " + quote(consumer_) + " -B " + quote(dir) +
                      " -DCMAKE_C_COMPILER=" + quote(VANTREL_C_COMPILER) + " -DCMAKE_PREFIX_PATH=" +
                      quote(prefix_) + " -DVANTREL_WANT_VERSION=" + c.version);
        EXPECT_EQ(r.status == 0, c.found) << r.out;
        if (c.found) {
            // The prefix in the message shows that this package was found and not another copy on
            // the machine.
            EXPECT_NE(r.out.find("Vantrel " VANTREL_VERSION " from " + prefix_), std::string::npos)
                << r.out;
        }
    }
}

TEST_F(InstalledTree, VantrelGetFindsItsLibrariesAlsoWhenThePrefixIsMoved) {
    expectDownload(at(std::string(INSTALL_BINDIR) + "/vantrel-get"), "-q -n 4 -k 256K");
    // $ORIGIN-relative: the whole tree can move.
    const std::string moved = root_ + "/moved";
    ASSERT_EQ(rename(prefix_.c_str(), moved.c_str()), 0);
    expectDownload(moved + "/" + INSTALL_BINDIR + "/vantrel-get", "-q -n 4 -k 256K");
    // Later tests need the prefix back in its place. expectDownload uses only non-fatal checks, so
    // a failed download still reaches this line.
    ASSERT_EQ(rename(moved.c_str(), prefix_.c_str()), 0);
}

// The options of --help, as the lines of its option list name them
// ("  -n,--connections N   ...": -n and --connections).
std::set<std::string> helpOptions(const std::string& help) {
    std::set<std::string> options;
    // Takes only the names at the start of an indented line, so an option mentioned in a
    // description is not counted.
    static const std::regex line(R"(^\s+(-[^\s]+(?:\s*,\s*-[^\s,]+)*))");
    static const std::regex option(R"(--?[A-Za-z0-9][A-Za-z0-9-]*)");
    size_t start = 0;
    for (size_t nl; (nl = help.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string l = help.substr(start, nl - start);
        std::smatch m;
        if (!std::regex_search(l, m, line)) continue;
        const std::string names = m[1];
        for (std::sregex_iterator it(names.begin(), names.end(), option), end; it != end; ++it)
            options.insert(it->str());
    }
    return options;
}

// The man page's text without roff escapes for dashes and fonts.
std::string manText(const std::string& roff) {
    // Font escapes must go before the page is searched: in "\fB\-\-help" the B would touch the
    // dashes and spoil the word boundary. The second pass turns "\-" into "-", which leaves
    // "--help".
    std::string text = std::regex_replace(roff, std::regex(R"(\\f[BIRP]|\\f\(..|\\/|\\,|\\&)"), "");
    return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

TEST_F(InstalledTree, ManPageDescribesEveryOptionOfHelp) {
    if (!HAVE_MAN_PAGE) GTEST_SKIP() << "built without help2man";
    Result help = sh(quote(at(std::string(INSTALL_BINDIR) + "/vantrel-get")) + " --help");
    ASSERT_EQ(help.status, 0) << help.out;
    const std::set<std::string> options = helpOptions(help.out);
    // Guards the parsing itself: if helpOptions found nothing, the loop over the options below
    // would pass without checking anything.
    for (const char* known : {"--help", "--version", "-n", "--connections"})
        EXPECT_EQ(options.count(known), 1u) << known;

    const std::string page = manText(
        gzipDecompress(readFile(at(std::string(INSTALL_MANDIR) + "/man1/vantrel-get.1.gz"))));
    EXPECT_NE(page.find(".TH VANTREL-GET \"1\""), std::string::npos) << page.substr(0, 300);
    EXPECT_NE(page.find("vantrel-get " VANTREL_VERSION), std::string::npos)
        << "the page is of another version";
    for (const std::string& o : options) {
        // The neighbours may be neither letters, digits nor dashes, so "-n" is not found inside
        // "--name". The option needs no escaping, as helpOptions lets through only those same
        // characters.
        const std::regex word("(^|[^A-Za-z0-9-])" + o + "($|[^A-Za-z0-9-])");
        EXPECT_TRUE(std::regex_search(page, word)) << o << " is in --help but not in the man page";
    }
}

}  // namespace
