// vantrel-get as a person runs it: exit statuses, files, output streams and
// Ctrl-C, against a real server on loopback.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "engine/downloader.h"
#include "engine/retry_policy.h"
#include "engine/saved_table.h"
#include "human_format.h"
#include "test_env.h"

#ifndef VANTREL_GET
#  error "VANTREL_GET must name the vantrel-get executable"
#endif

using namespace vtest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t MiB = 1048576;

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// A directory with little room for the files of one test: a small tmpfs in
// a mount namespace of this thread's own (the processes it starts see it too)
// when that can be made, else a file size limit in the child (RLIMIT_FSIZE,
// with SIGXFSZ ignored so that a write past it fails with EFBIG).
class SmallDisk {
public:
    SmallDisk(const std::string& path, long bytes) : path_(path), bytes_(bytes) {
        mkdir(path.c_str(), 0700);
        // Only with private propagation: the tmpfs must not show up outside.
        mounted_ = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount("tmpfs", path.c_str(), "tmpfs", 0,
                         ("size=" + std::to_string(bytes)).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    // Run in the child before it starts the program.
    void applyInChild() const {
        if (mounted_ || !limited_) return;
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {static_cast<rlim_t>(bytes_), static_cast<rlim_t>(bytes_)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The system's text for the failed write.
    std::string errorText() const {
        return mounted_ ? "No space left on device" : "File too large";
    }
    bool makeRoom(long bytes) {
        limited_ = false;
        return !mounted_ || mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT,
                                  ("size=" + std::to_string(bytes)).c_str()) == 0;
    }

private:
    std::string path_;
    long bytes_;
    bool mounted_ = false;
    bool limited_ = true;
};

// The digest of `data` by coreutils' sha256sum / sha512sum, a second opinion
// beside the program's own OpenSSL.
std::string coreutilsDigest(const std::string& tool, const std::string& data, const TempDir& dir) {
    const std::string path = dir.file(".digest-input");
    if (!writeFile(path, data)) return "";
    std::FILE* p = popen((tool + " '" + path + "'").c_str(), "r");
    if (!p) return "";
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    std::remove(path.c_str());
    if (!got) return "";
    std::string hex(line);
    return hex.substr(0, hex.find(' '));
}

// The byte spans [from, to) that the resume file beside `local` records as
// stored: each segment's stored part runs from the end of the one before to
// its position.
std::vector<std::pair<std::int64_t, std::int64_t>> storedSpans(const std::string& local) {
    vantrel::Downloader probe;
    probe.setBasicInfo("", toU16(local).c_str());
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    if (!vantrel::loadResumeFile(probe)) return spans;
    std::int64_t start = 0;
    for (const vantrel::Segment& s : probe.work.segments) {
        if (s.position > start) spans.emplace_back(start, s.position);
        start = s.end;
    }
    return spans;
}

// The span [from, to) that a "Range: bytes=A-B" header asks for.
std::pair<std::int64_t, std::int64_t> askedSpan(const std::string& range) {
    long long a = -1, b = -1;
    if (std::sscanf(range.c_str(), "bytes=%lld-%lld", &a, &b) != 2) return {-1, -1};
    return {a, b + 1};
}

class CliTest : public ::testing::Test {
protected:
    // Starts vantrel-get in the test's directory; its standard output and
    // error go to .stdout<tag> and .stderr<tag> there.
    pid_t spawn(const std::vector<std::string>& args, const std::string& tag = "",
                const std::function<void()>& inChild = {}) {
        const std::string outPath = dir.file(".stdout" + tag), errPath = dir.file(".stderr" + tag);
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.path().c_str()) != 0) _exit(126);
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            if (inChild) inChild();
            std::vector<char*> argv{const_cast<char*>(VANTREL_GET)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(VANTREL_GET, argv.data());
            _exit(127);
        }
        return pid;
    }
    Outcome finish(pid_t pid, const std::string& tag = "") {
        int status = 0;
        waitpid(pid, &status, 0);
        Outcome r;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = readFile(dir.file(".stdout" + tag));
        r.err = readFile(dir.file(".stderr" + tag));
        return r;
    }
    Outcome run(const std::vector<std::string>& args, const std::string& tag = "",
                const std::function<void()>& inChild = {}) {
        return finish(spawn(args, tag, inChild), tag);
    }
    // The server's count of body bytes once the connections of a killed
    // client have ended: the server goes on sending into them until it
    // notices, which must not count as the next run's (the limit only keeps
    // a broken build from hanging).
    std::int64_t settledBodyBytes() {
        std::int64_t last = server.bodyBytesSent();
        const auto until = Clock::now() + std::chrono::seconds(10);
        for (int still = 0; still < 5 && Clock::now() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::int64_t now = server.bodyBytesSent();
            still = now == last ? still + 1 : 0;
            last = now;
        }
        return last;
    }
    // True while `pid` runs (it is not reaped).
    static bool stillRunning(pid_t pid) {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }
    // The program's own lines (progress lines aside).
    static int messages(const std::string& err) {
        int n = 0;
        for (std::size_t at = err.find("vantrel-get: "); at != std::string::npos;
             at = err.find("vantrel-get: ", at + 1))
            ++n;
        return n;
    }
    // Serves `body` at `path`, and a bare 418 at "/t".
    void serveBodyAndTeapot(const std::string& path, const std::string& body) {
        Resource ok;
        ok.body = body;
        server.set(path, ok);
        Resource teapot;
        teapot.status = 418;
        server.set("/t", teapot);
    }
    bool waitForFileSize(const std::string& name, std::size_t size) {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (readFile(dir.file(name)).size() != size && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return readFile(dir.file(name)).size() == size;
    }

    std::vector<RequestRecord> gets(const std::string& path) {
        std::vector<RequestRecord> out;
        for (auto& r : server.requests(path))
            if (r.method == "GET") out.push_back(r);
        return out;
    }

    // Bytes stored as the resume file records them (the records are
    // little-endian position and end, segments adjacent from 0), or -1.
    static std::int64_t savedBytes(const std::string& resumePath) {
        const std::string records = readFile(resumePath);
        if (records.empty() || records.size() % 16 != 0) return -1;
        auto number = [&](size_t at) {
            std::uint64_t u = 0;
            for (int i = 7; i >= 0; --i) u = u << 8 | static_cast<unsigned char>(records[at + i]);
            return static_cast<std::int64_t>(u);
        };
        std::int64_t stored = 0, start = 0;
        for (size_t at = 0; at < records.size(); at += 16) {
            stored += number(at) - start;
            start = number(at + 8);
        }
        return stored;
    }

    TestServer server;
    TempDir dir;
};

TEST_F(CliTest, DownloadsToTheNameInTheUrlAndPrintsOnlyOnStandardError) {
    Resource r;
    r.body = randomBytes(3 * MiB + 5, 40);
    server.set("/dir/data.bin", r);
    Outcome quiet = run({"-n", "4", "-k", "512K", server.url("/dir/data.bin?x=1")});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(readFile(dir.file("data.bin")), r.body);
    EXPECT_FALSE(fileExists(dir.file("data.bin.tmp")));
    EXPECT_FALSE(fileExists(dir.file("data.bin.cfg")));
    EXPECT_EQ(quiet.out, "");  // the library's lines are hidden
    EXPECT_NE(quiet.err.find("saved data.bin"), std::string::npos) << quiet.err;
    // The length request, made ahead for the name the server may give, is
    // the ranged GET of the first 512 KiB (nothing stands at the URL's
    // name); then the rest of 3 MiB + 5 in 512 KiB segments, shared by four
    // workers: one request per run.
    std::size_t heads = 0;
    for (const auto& q : server.requests("/dir/data.bin")) heads += q.method == "HEAD";
    EXPECT_EQ(heads, 0u);
    const auto asked = gets("/dir/data.bin");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front().range, "bytes=0-524287");
    EXPECT_LE(asked.size(), 6u);
    // Without Content-Disposition the length request is the job's own, a
    // GET for the first 512 KiB, before the five range requests.
    std::remove(dir.file("data.bin").c_str());
    server.clearLog();
    quiet =
        run({"--no-content-disposition", "-n", "4", "-k", "512K", server.url("/dir/data.bin?x=1")});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(readFile(dir.file("data.bin")), r.body);
    EXPECT_EQ(server.requests("/dir/data.bin").size(), 6u);
    EXPECT_EQ(gets("/dir/data.bin").size(), 6u);

    Outcome verbose = run({"-v", "-q", server.url("/dir/data.bin"), "second.bin"});
    EXPECT_EQ(verbose.status, 1);  // -v and -q do not go together
    Outcome shown = run({"-v", "-k", "1M", server.url("/dir/data.bin"), "second.bin"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    // The first segment's range request, from the bytes the length request brought.
    EXPECT_NE(shown.out.find("-1048575\r\n"), std::string::npos) << shown.out;
    EXPECT_EQ(readFile(dir.file("second.bin")), r.body);
}

// Without -n, eight connections: a job of 24 segments is shared by eight
// workers (the library alone would run 24), and the length request's
// connection is one of them or is closed before they start.
TEST_F(CliTest, EightConnectionsByDefault) {
    Resource r;
    r.body = randomBytes(6 * MiB, 47);
    r.rateBytesPerSec = 8 * MiB;  // long enough for every worker to start
    server.set("/eight.bin", r);
    Outcome o = run({"-k", "256K", server.url("/eight.bin")});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(readFile(dir.file("eight.bin")), r.body);
    std::set<int> ports;
    for (const auto& q : gets("/eight.bin")) ports.insert(q.remotePort);
    EXPECT_LE(ports.size(), 9u);  // eight workers and the length request
    EXPECT_GE(ports.size(), 3u);
}

// A download too short for the speed meter still ends with a rate: the last
// progress line shows the average of the run, in both modes.
TEST_F(CliTest, TheLastProgressLineOfAShortDownloadShowsItsAverageRate) {
    Resource r;
    r.body = randomBytes(40000, 41);
    server.set("/short.bin", r);
    const std::vector<std::string> modes[] = {{}, {"--simple"}};
    for (const auto& mode : modes) {
        std::vector<std::string> args = mode;
        args.push_back(server.url("/short.bin"));
        args.push_back("short.bin");
        SCOPED_TRACE(args.front());
        std::remove(dir.file("short.bin").c_str());
        const Outcome o = run(args);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(readFile(dir.file("short.bin")), r.body);
        std::string last;  // the last progress line
        std::size_t at = 0;
        for (std::size_t end; (end = o.err.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = o.err.substr(at, end - at);
            if (line.find("/s") != std::string::npos && line.rfind("vantrel-get: ", 0) != 0)
                last = line;
        }
        ASSERT_NE(last.find("39.1 KiB"), std::string::npos) << o.err;
        EXPECT_EQ(last.find("--.-"), std::string::npos) << last;
        EXPECT_NE(last.find("B/s"), std::string::npos) << last;
    }
}

TEST_F(CliTest, FailuresHaveTheirOwnStatusAndSendNothingWhenRefusedEarly) {
    Resource missing;
    missing.status = 404;
    server.set("/gone", missing);
    Resource ok;
    ok.body = "content";
    server.set("/ok", ok);
    server.set("/%2e%2e", ok);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        bool requestsSent;
    };
    const Case cases[] = {
        {"404", {server.url("/gone"), "x"}, 17, true},
        {"missing directory", {server.url("/ok"), "no/such/dir/x"}, 5, false},
        {"segment size 0", {"-k", "0", server.url("/ok")}, 1, false},
        {"connections 0", {"-n", "0", server.url("/ok")}, 1, false},
        {"header the range requests set",
         {"-H", "X-A: 1", "-H", "Range: bytes=0-1", server.url("/ok"), "x"},
         1,
         false},
        {"header the range requests set, any case",
         {"-H", "accept-encoding: gzip", server.url("/ok"), "x"},
         1,
         false},
        {"If-Range header", {"-H", "If-Range: \"v1\"", server.url("/ok"), "x"}, 1, false},
        {"header without a colon",
         {"-H", "Authorization Bearer t0k", server.url("/ok"), "x"},
         1,
         false},
        {"empty header", {"-H", "", server.url("/ok"), "x"}, 1, false},
        {"header with CR LF", {"-H", "X-A: 1\r\nX-B: 2", server.url("/ok"), "x"}, 1, false},
        {"two headers with --simple",
         {"--simple", "-H", "X-A: 1", "-H", "X-B: 2", server.url("/ok"), "x"},
         1,
         false},
        {"name that leaves the directory", {server.url("/%2e%2e")}, 1, false},
        {"not http", {"file:///etc/hostname", "x"}, 1, false},
        {"unknown checksum algorithm",
         {"--checksum", "md4=" + std::string(32, 'a'), server.url("/ok"), "x"},
         1,
         false},
        {"checksum of the wrong length",
         {"--checksum", "sha256=abc", server.url("/ok"), "x"},
         1,
         false},
        {"checksum not hex",
         {"--checksum", "sha256=" + std::string(64, 'g'), server.url("/ok"), "x"},
         1,
         false},
        {"give-up time that is no duration",
         {"--give-up-after", "soon", server.url("/ok"), "x"},
         1,
         false},
        {"missing CA file", {"--cacert", dir.file("none.pem"), server.url("/ok"), "x"}, 1, false},
        {"CA file that is a directory", {"--cacert", dir.path(), server.url("/ok"), "x"}, 1, false},
        {"missing CA file, one request",
         {"--simple", "--cacert", dir.file("none.pem"), server.url("/ok"), "x"},
         1,
         false},
    };
    for (const Case& c : cases) {
        server.clearLog();
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(!server.requests().empty(), c.requestsSent) << c.name;
        EXPECT_NE(r.err.find("vantrel-get: "), std::string::npos) << c.name;
        if (c.status == 1) {
            EXPECT_NE(r.err.find("--help"), std::string::npos) << c.name << ": " << r.err;
        }
        EXPECT_FALSE(fileExists(dir.file("x"))) << c.name;
        EXPECT_FALSE(fileExists(dir.file("x.tmp"))) << c.name;
    }
    Outcome r = run({server.url("/gone"), "x"});
    EXPECT_NE(r.err.find(server.url("/gone")), std::string::npos) << r.err;  // names the URL
}

// An OUTPUT that is no regular file: a download would rename its file over
// it (/dev/null itself, when run as root) and --checksum would rename it to
// OUTPUT.bad, so only --simple may write into a device, without --checksum.
TEST_F(CliTest, OutputThatIsNoRegularFileIsUsedOnlyAsADeviceOfOneRequest) {
    Resource ok;
    ok.body = "content";
    server.set("/ok", ok);
    const std::string sha = "sha256=" + std::string(64, 'a');
    struct Case {
        const char* name;
        const char* output;  // a link to /dev/null, or a FIFO
        std::vector<std::string> options;
        int status;
    };
    const Case cases[] = {
        {"segmented, into a device", "null", {}, 1},
        {"segmented, into a FIFO", "fifo", {}, 1},
        {"one request, into a device", "null", {"--simple"}, 0},
        {"one request, into a device, with a checksum", "null", {"--simple", "--checksum", sha}, 1},
        {"one request, into a FIFO", "fifo", {"--simple"}, 1},
    };
    ASSERT_EQ(symlink("/dev/null", dir.file("null").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearLog();
        std::vector<std::string> args = c.options;
        args.push_back(server.url("/ok"));
        args.push_back(c.output);
        const Outcome r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(server.requests().size(), c.status == 0 ? 1u : 0u);
        EXPECT_NE(r.err.find(c.output), std::string::npos) << r.err;
        struct stat st;
        ASSERT_EQ(lstat(dir.file(c.output).c_str(), &st), 0);
        EXPECT_TRUE(std::string(c.output) == "null" ? S_ISLNK(st.st_mode) : S_ISFIFO(st.st_mode));
        for (const char* ext : {".tmp", ".cfg", ".bad"}) {
            EXPECT_FALSE(fileExists(dir.file(c.output) + ext)) << ext;
        }
    }
}

TEST_F(CliTest, SimpleModeStatusesAndHeader) {
    serveBodyAndTeapot("/s", "one request");
    Outcome good = run({"--simple", "-H", "X-Key: v1", server.url("/s"), "s.txt"});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(readFile(dir.file("s.txt")), "one request");
    auto log = server.requests("/s");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("x-key"), "v1");
    EXPECT_EQ(log[0].range, "");
    Outcome bad = run({"--simple", server.url("/t"), "t.txt"});
    EXPECT_EQ(bad.status, 8) << bad.err;
    EXPECT_FALSE(fileExists(dir.file("t.txt")));
}

// The names in a directory, "." and ".." left out.
std::set<std::string> namesIn(const std::string& path) {
    std::set<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d) return names;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
    return names;
}

// A password in the URL is sent, but never shown: messages go to terminals
// and logs.
TEST_F(CliTest, APasswordInTheUrlNeverReachesTheMessages) {
    serveBodyAndTeapot("/ok", "content");
    const std::string base = "http://user:s3cret@127.0.0.1:" + std::to_string(server.port());
    const std::vector<std::vector<std::string>> commands = {
        {base + "/ok", "a"},
        {base + "/t", "b"},
        {"--simple", base + "/ok", "c"},
        {"--simple", base + "/t", "d"},
        {"ftp://user:s3cret@127.0.0.1/x", "e"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[args.size() - 2]);
        const Outcome r = run(args);
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("user:***@"), std::string::npos) << r.err;
    }
    const auto log = server.requests("/ok");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().header("authorization"), "Basic dXNlcjpzM2NyZXQ=");  // user:s3cret
}

// One request keeps an existing OUTPUT until it has succeeded: a failed,
// refused, interrupted or killed one leaves it as it was, and nothing beside
// it.
TEST_F(CliTest, SimpleModeReplacesAnExistingOutputOnlyWhenItSucceeds) {
    serveBodyAndTeapot("/s", "the new file");
    Resource stalled;
    stalled.body = "the new file";
    stalled.stallMs = 8000;
    server.set("/stall", stalled);
    const std::string refused = "http://127.0.0.1:" + std::to_string(refusedPort()) + "/x";
    struct Case {
        const char* name;
        std::string url;
        int signal;  // sent once the request has arrived
        int status;
        std::string left;
    };
    const Case cases[] = {
        {"a status outside 2xx", server.url("/t"), 0, 8, "the old file"},
        {"no connection", refused, 0, 9, "the old file"},
        {"Ctrl-C", server.url("/stall"), SIGINT, 130, "the old file"},
        {"killed", server.url("/stall"), SIGKILL, 128 + SIGKILL, "the old file"},
        {"a success", server.url("/s"), 0, 0, "the new file"},
    };
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(dir.file("sub/keep.txt"), "the old file"));
        server.clearLog();
        const pid_t pid = spawn({"--simple", c.url, "sub/keep.txt"});
        if (c.signal != 0) {
            ASSERT_TRUE(server.waitForRequests("/stall", 1, std::chrono::seconds(20)));
            kill(pid, c.signal);
        }
        const Outcome r = finish(pid);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(readFile(dir.file("sub/keep.txt")), c.left);
        EXPECT_EQ(namesIn(dir.file("sub")), std::set<std::string>{"keep.txt"});
    }
}

// The program has no test hook: without --cacert the system's store decides.
TEST_F(CliTest, CacertNamesTheCasThatHttpsServersAreVerifiedAgainst) {
    TestServer tls(TestServer::Tls::On);
    Resource r;
    r.body = randomBytes(300 * 1024, 41);
    tls.set("/c.bin", r);
    const TestCa& ca = TestCa::instance();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {"test CA", {"--cacert", ca.caFile(), "-n", "3", "-k", "100K"}, 0},
        {"test CA, one request", {"--simple", "--cacert", ca.caFile()}, 0},
        {"unrelated CA", {"--cacert", ca.untrustedCaFile()}, 22},
        {"unrelated CA, one request", {"--simple", "--cacert", ca.untrustedCaFile()}, 9},
        {"system store", {}, 22},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(tls.url("/c.bin"));
        args.push_back("c.bin");
        Outcome o = run(args);
        EXPECT_EQ(o.status, c.status) << c.name << ": " << o.err;
        EXPECT_EQ(fileExists(dir.file("c.bin")), c.status == 0) << c.name;
        if (c.status == 0) {
            EXPECT_EQ(readFile(dir.file("c.bin")), r.body) << c.name;
        }
        std::remove(dir.file("c.bin").c_str());
    }
}

// The length request made ahead for the server's name (no OUTPUT given)
// is verified against --cacert too: under the system's store its TLS
// handshake failed and the server never saw it. It is the ranged GET that
// brings this small file whole: one request.
TEST_F(CliTest, CacertHoldsForTheLengthRequestMadeForTheServersName) {
    TestServer tls(TestServer::Tls::On);
    Resource r;
    r.body = randomBytes(200 * 1024, 43);
    tls.set("/named.bin", r);
    for (const char* jobs : {"1", "3"}) {
        tls.clearLog();
        Outcome o =
            run({"-q", "-j", jobs, "--cacert", TestCa::instance().caFile(), tls.url("/named.bin")});
        EXPECT_EQ(o.status, 0) << jobs << ": " << o.err;
        EXPECT_EQ(readFile(dir.file("named.bin")), r.body) << jobs;
        const auto seen = tls.requests("/named.bin");
        ASSERT_EQ(seen.size(), 1u) << jobs;
        EXPECT_EQ(seen.front().method, "GET") << jobs;
        std::remove(dir.file("named.bin").c_str());
    }
}

TEST_F(CliTest, CtrlCKeepsTheWorkFilesAndTheSameCommandContinues) {
    Resource slow;
    slow.body = randomBytes(8 * MiB, 41);
    slow.rateBytesPerSec = MiB;
    server.set("/big", slow);
    const std::vector<std::string> command = {"-n", "4", "-k", "2M", server.url("/big")};
    pid_t pid = spawn(command);
    // Some bytes in, as the checkpoint says (the limit only keeps a broken
    // build from hanging).
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (savedBytes(dir.file("big.cfg")) <= 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(savedBytes(dir.file("big.cfg")), 0);
    const auto sent = Clock::now();
    kill(pid, SIGINT);
    // Ctrl-C ended the job before its end (about 2 s at this rate): no
    // finished file, and what was saved is less than the file.
    Outcome stopped = finish(pid);
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    EXPECT_NE(stopped.err.find("again"), std::string::npos) << stopped.err;
    EXPECT_FALSE(fileExists(dir.file("big")));
    ASSERT_TRUE(fileExists(dir.file("big.tmp")));
    ASSERT_TRUE(fileExists(dir.file("big.cfg")));
    EXPECT_LT(savedBytes(dir.file("big.cfg")), 8 * MiB);

    Resource fast;
    fast.body = slow.body;
    server.set("/big", fast);
    const std::int64_t before = settledBodyBytes();
    Outcome again = run(command);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(readFile(dir.file("big")), slow.body);
    EXPECT_LT(server.bodyBytesSent() - before, 8 * MiB);  // only what was missing
    for (const auto& r : gets("/big")) {
        if (r.arrival > sent) {
            EXPECT_NE(r.range.find("bytes="), std::string::npos);
        }
    }
}

// Each stop signal mid-download: its own line and status, the work files
// kept. A second signal quits at once with its own status; the two may be
// taken in either order (by handlers on two threads), so the one that quit
// is the one whose stop was not announced.
TEST_F(CliTest, EachStopSignalHasItsLineAndStatusAndASecondQuitsAtOnce) {
    struct Case {
        const char* name;
        std::vector<int> signals;   // sent one right after the other
        std::vector<int> statuses;  // one of these
        const char* line;           // a whole line of standard error
    };
    const Case cases[] = {
        {"SIGTERM",
         {SIGTERM},
         {143},
         "vantrel-get: stopping on SIGTERM, saving what has arrived (a second signal quits at "
         "once)\n"},
        {"SIGHUP",
         {SIGHUP},
         {129},
         "vantrel-get: stopping on SIGHUP, saving what has arrived (a second signal quits at "
         "once)\n"},
        {"SIGINT then SIGTERM", {SIGINT, SIGTERM}, {130, 143}, "vantrel-get: quitting at once\n"},
    };
    Resource slow;
    slow.body = randomBytes(4 * MiB, 46);
    slow.rateBytesPerSec = MiB;
    server.set("/big", slow);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* suffix : {"", ".tmp", ".cfg"})
            std::remove(dir.file(std::string("big") + suffix).c_str());
        const pid_t pid = spawn({"-n", "2", "-k", "1M", server.url("/big")});
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (savedBytes(dir.file("big.cfg")) <= 0 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GT(savedBytes(dir.file("big.cfg")), 0);
        for (int sig : c.signals) kill(pid, sig);
        const Outcome o = finish(pid);
        EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), o.status), c.statuses.end())
            << o.status << ": " << o.err;
        EXPECT_NE(o.err.find(c.line), std::string::npos) << o.err;
        if (c.signals.size() > 1) {
            EXPECT_EQ(o.err.find(o.status == 130 ? "stopping on Ctrl-C" : "stopping on SIGTERM"),
                      std::string::npos)
                << o.err;
        }
        EXPECT_FALSE(fileExists(dir.file("big")));
        EXPECT_TRUE(fileExists(dir.file("big.tmp")));
        EXPECT_GT(savedBytes(dir.file("big.cfg")), 0);
    }
}

// The threads of a process, from /proc (-1 when it cannot be read).
int threadsOf(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// With -q nothing but the job runs: the stop signals need no thread of the
// program's own, and a Ctrl-C still ends a length request that gets no
// answer.
TEST_F(CliTest, AQuietDownloadWaitingForItsLengthRunsOnOneThread) {
    Resource r;
    r.body = randomBytes(MiB, 48);
    r.stallMs = 8000;
    r.stallCount = 1;  // the length request
    server.set("/f", r);
    const pid_t pid = spawn({"-q", server.url("/f")});
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (server.requests("/f").empty() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(server.requests("/f").empty());
#if !defined(__SANITIZE_THREAD__)  // its runtime has a thread of its own
    EXPECT_EQ(threadsOf(pid), 1);
#endif
    kill(pid, SIGINT);
    const Outcome o = finish(pid);
    EXPECT_EQ(o.status, 130) << o.err;
    EXPECT_FALSE(fileExists(dir.file("f")));
}

// Bytes the process has read so far (/proc/PID/io), -1 when unknown.
std::int64_t bytesRead(pid_t pid) {
    const std::string io = readFile("/proc/" + std::to_string(pid) + "/io");
    const std::size_t at = io.find("rchar: ");
    return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + 7);
}

// A digest cannot be stopped cleanly: a Ctrl-C while an existing OUTPUT is
// being checked quits at once with the digest's own line, OUTPUT untouched.
TEST_F(CliTest, CtrlCWhileAnExistingOutputIsCheckedQuitsAtOnceLeavingIt) {
    Resource r;
    r.body = randomBytes(MiB, 49);
    server.set("/big.bin", r);
    const std::int64_t size = 16LL << 30;  // holes: reading it takes seconds
    const std::string out = dir.file("big.bin");
    ASSERT_TRUE(writeFile(out, ""));
    ASSERT_EQ(truncate(out.c_str(), size), 0);
    const pid_t pid =
        spawn({"--checksum", "sha256=" + std::string(64, 'a'), server.url("/big.bin"), "big.bin"});
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (bytesRead(pid) < 64 * MiB && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(bytesRead(pid), 64 * MiB);
    kill(pid, SIGINT);
    const Outcome o = finish(pid);
    EXPECT_EQ(o.status, 130) << o.err;
    EXPECT_NE(o.err.find("vantrel-get: interrupted while checking the sha256 of the existing "
                         "big.bin\n"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.err.find("stopping on"), std::string::npos) << o.err;
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::int64_t>(st.st_size), size);
    EXPECT_FALSE(fileExists(out + ".bad"));
    EXPECT_TRUE(server.requests("/big.bin").empty());
}

// A Ctrl-C at any moment of the start (before the handler exists, while the
// job is being set up, between its registration and CD_Start, during the
// length request) ends the run with 130 and loses nothing saved: the same
// command then finishes the file.
TEST_F(CliTest, CtrlCAtAnyMomentOfTheStartEndsWith130) {
    Resource slow;
    slow.body = randomBytes(2 * MiB, 47);
    slow.rateBytesPerSec = MiB;  // no run ends before its signal
    server.set("/f.bin", slow);
    const std::vector<std::string> command = {"-q", "-n", "2", server.url("/f.bin")};
    std::mt19937 random(47);
    for (int round = 0; round < 24; ++round) {
        const pid_t pid = spawn(command);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
        kill(pid, SIGINT);
        const Outcome o = finish(pid);
        EXPECT_EQ(o.status, 130) << round << ": " << o.err;
        EXPECT_FALSE(fileExists(dir.file("f.bin"))) << round;
        // One signal is never taken for two.
        EXPECT_EQ(o.err.find("quitting at once"), std::string::npos) << round << ": " << o.err;
    }
    Resource fast;
    fast.body = slow.body;
    server.set("/f.bin", fast);
    const Outcome again = run(command);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(readFile(dir.file("f.bin")), slow.body);
}

// A Ctrl-C that ends the job before it has stored the file leaves an
// existing OUTPUT alone, and that old file is never taken for the download.
TEST_F(CliTest, CtrlCBeforeTheFileIsInLeavesAnExistingOutputAndEndsWith130) {
    Resource stalledProbe;
    stalledProbe.body = randomBytes(MiB, 44);
    stalledProbe.stallMs = 8000;
    stalledProbe.stallCount = 1;  // the length request
    Resource stalledUnknown;
    stalledUnknown.body = randomBytes(MiB, 45);
    stalledUnknown.headLength = Resource::HeadLength::Missing;
    stalledUnknown.chunked = true;
    stalledUnknown.stallMs = 8000;
    stalledUnknown.stallAfterBytes = 4096;
    struct Case {
        const char* name;
        Resource resource;
        std::function<bool()> stalled;  // true once the job waits on the server
    };
    const std::string out = dir.file("old.bin");
    const Case cases[] = {
        {"during the length request", stalledProbe, [&] { return !server.requests("/f").empty(); }},
        {"during an answer of unknown length", stalledUnknown,
         [&] { return readFile(out + ".tmp").size() >= 4096; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.set("/f", c.resource);
        ASSERT_TRUE(writeFile(out, "an older file"));
        const pid_t pid = spawn({server.url("/f"), "old.bin"});
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (!c.stalled() && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(c.stalled());
        kill(pid, SIGINT);
        const Outcome r = finish(pid);
        EXPECT_EQ(r.status, 130) << r.err;
        EXPECT_EQ(r.err.find("complete already"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("vantrel-get: saved "), std::string::npos) << r.err;
        EXPECT_EQ(readFile(out), "an older file");
    }
}

TEST_F(CliTest, GivesUpWithItsOwnStatusNamingTheLastFailure) {
    struct Case {
        const char* name;
        bool refuseRanges;  // every range request answered 503
        bool killServer;    // the server goes away while the job runs
        const char* cause;  // in the message: what the last request met
    };
    const Case cases[] = {
        {"every range request answered 503", true, false, "503"},
        {"server gone during the job", false, true, "onnect"},
    };
    bool unrecorded = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto own = std::make_unique<TestServer>();
        Resource r;
        r.body = randomBytes(4 * MiB, 42);
        if (c.killServer) r.rateBytesPerSec = 256 * 1024;
        if (c.refuseRanges) {
            // The length request is answered; every request after it gets 503.
            auto refusing = std::make_shared<Resource>(r);
            refusing->getStatus = 503;
            r.replacement = refusing;
            r.replaceAtRequest = 1;
        }
        own->set("/f", r);
        const std::vector<std::string> command = {
            "-n", "2", "-k", "2M", "--give-up-after", "3s", own->url("/f"), "f.bin"};
        pid_t pid = spawn(command);
        if (c.killServer) {
            const auto until = Clock::now() + std::chrono::seconds(10);
            while (own->bodyBytesSent() < 128 * 1024 && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_GE(own->bodyBytesSent(), 128 * 1024);
            own.reset();
        }
        Outcome o = finish(pid);
        EXPECT_EQ(o.status, 12) << o.err;
        EXPECT_NE(o.err.find("gave up after 3 s without storing a byte of "), std::string::npos)
            << o.err;
        EXPECT_EQ(messages(o.err), 2) << o.err;  // "downloading", then why it ended
        if (o.err.find("no failed request was recorded") != std::string::npos)
            unrecorded = true;
        else
            EXPECT_NE(o.err.find(c.cause), std::string::npos) << o.err;
        EXPECT_TRUE(fileExists(dir.file("f.bin.tmp")));
        EXPECT_TRUE(fileExists(dir.file("f.bin.cfg")));
        EXPECT_FALSE(fileExists(dir.file("f.bin")));
        std::remove(dir.file("f.bin.tmp").c_str());
        std::remove(dir.file("f.bin.cfg").c_str());
        std::remove(dir.file("f.bin.id").c_str());
    }
    // The library records failed range requests for CD_GetLastError only
    // from the change that is on its way; until then the cause cannot be
    // checked here. Remove this once it is in.
    if (unrecorded)
        GTEST_SKIP()
            << "the library recorded no failed request: the cause in the message is unchecked";
}

// A file the server answers 404 for, or whose answers are always refused,
// ends after a few tries with a status of its own, keeping the work files.
TEST_F(CliTest, APermanentRefusalEndsWithItsOwnStatusSoon) {
    struct Case {
        const char* name;
        std::function<void(Resource&)> make;
        int status;
        std::vector<std::string> parts;  // of the message
    };
    const Case cases[] = {
        {"404 for every range",
         [](Resource& r) { r.getStatus = 404; },
         17,
         {"with a client error: HTTP 404 for range", "are kept"}},
        {"a compressed answer for every range",
         [](Resource& r) { r.gzip = true; },
         19,
         {"were refused again and again: refused answer for range",
          "compressed (Content-Encoding: gzip)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Resource r;
        r.body = randomBytes(2 * MiB, 44);
        // The length request (a GET for the first bytes) is answered; every
        // request after it as the case makes it.
        auto refusing = std::make_shared<Resource>(r);
        c.make(*refusing);
        r.replacement = refusing;
        r.replaceAtRequest = 1;
        server.set("/gone", r);
        server.clearLog();
        // No give-up time: the refusals themselves end the download.
        Outcome o =
            run({"-n", "2", "-k", "1M", "--give-up-after", "0", server.url("/gone"), "gone.bin"});
        EXPECT_EQ(o.status, c.status) << o.err;
        for (const std::string& part : c.parts)
            EXPECT_NE(o.err.find(part), std::string::npos) << o.err;
        EXPECT_EQ(messages(o.err), 2) << o.err;
        EXPECT_LE(server.requests("/gone").size(), 1u + 2u * vantrel::kMaxRepeatedFailures);
        EXPECT_TRUE(fileExists(dir.file("gone.bin.tmp")));
        EXPECT_TRUE(fileExists(dir.file("gone.bin.cfg")));
        for (const char* suffix : {".tmp", ".cfg", ".id"})
            std::remove(dir.file(std::string("gone.bin") + suffix).c_str());
    }
}

TEST_F(CliTest, FullDiskEndsWithItsStatusKeepsTheWorkFilesAndRoomLetsTheSameCommandFinish) {
    Resource r;
    r.body = randomBytes(3 * MiB, 43);
    server.set("/big", r);
    SmallDisk disk(dir.file("small"), 1 * MiB);
    const std::vector<std::string> command = {"-n",           "2", "-k", "512K", server.url("/big"),
                                              "small/big.bin"};
    Outcome full = run(command, "", [&disk] { disk.applyInChild(); });
    EXPECT_EQ(full.status, 13) << full.err;
    EXPECT_NE(
        full.err.find("cannot save to small/big.bin: " + disk.errorText() + " (the work files"),
        std::string::npos)
        << full.err;
    EXPECT_EQ(messages(full.err), 2) << full.err;  // "downloading", then the cause
    EXPECT_TRUE(fileExists(dir.file("small/big.bin.tmp")));
    EXPECT_TRUE(fileExists(dir.file("small/big.bin.cfg")));
    EXPECT_FALSE(fileExists(dir.file("small/big.bin")));

    // What was stored stays stored: the same command asks for none of it
    // again. (The server's count of bytes sent is no measure of that: it
    // also counts what a connection cut by a split had in flight.)
    const auto stored = storedSpans(dir.file("small/big.bin"));
    ASSERT_FALSE(stored.empty()) << "the full disk left no stored byte in the resume file";
    ASSERT_TRUE(disk.makeRoom(16 * MiB));
    server.clearLog();
    Outcome again = run(command);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(readFile(dir.file("small/big.bin")), r.body);
    for (const RequestRecord& get : gets("/big")) {
        const auto asked = askedSpan(get.header("range"));
        ASSERT_GE(asked.first, 0) << get.header("range");
        for (const auto& span : stored)
            EXPECT_TRUE(asked.second <= span.first || asked.first >= span.second)
                << get.header("range") << " asks again for stored bytes " << span.first << "-"
                << span.second - 1;
    }
    EXPECT_FALSE(fileExists(dir.file("small/big.bin.tmp")));
    EXPECT_FALSE(fileExists(dir.file("small/big.bin.cfg")));
}

TEST_F(CliTest, ASecondInstanceOnTheSameOutputFailsAtOnceAndTouchesNothing) {
    Resource slow;
    slow.body = randomBytes(6 * MiB, 44);
    slow.rateBytesPerSec = MiB;
    server.set("/one", slow);
    const std::vector<std::string> command = {"-n", "2", "-k", "3M", server.url("/one"), "one.bin"};
    pid_t first = spawn(command, "first");
    ASSERT_TRUE(waitForFileSize("one.bin.cfg", 32));  // planned: it holds the path
    Outcome second = run(command, "second");
    EXPECT_TRUE(stillRunning(first));  // the second did not wait for the first
    EXPECT_EQ(second.status, 14) << second.err;
    EXPECT_NE(second.err.find("one.bin is being downloaded by another job"), std::string::npos)
        << second.err;
    Outcome done = finish(first, "first");
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(readFile(dir.file("one.bin")), slow.body);
    // The first's length request and two segments; the second sent no GET.
    EXPECT_EQ(gets("/one").size(), 3u);
}

TEST_F(CliTest, ChecksumConfirmsTheFileOrMovesItToBad) {
    Resource r;
    r.body = randomBytes(2 * MiB + 3, 45);
    server.set("/c.bin", r);
    const std::string sha256 = coreutilsDigest("sha256sum", r.body, dir);
    const std::string sha512 = coreutilsDigest("sha512sum", r.body, dir);
    ASSERT_EQ(sha256.size(), 64u);
    ASSERT_EQ(sha512.size(), 128u);
    std::string upper512 = sha512;
    for (char& ch : upper512) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string wrong256 = sha256;
    wrong256[10] = wrong256[10] == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string checksum;
        int status;
    };
    const Case cases[] = {
        {"sha256 matches", "sha256=" + sha256, 0},
        {"sha512 in upper case matches", "SHA512=" + upper512, 0},
        {"sha256 differs in one digit", "sha256=" + wrong256, 15},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = "c" + std::to_string(i++) + ".bin";
        Outcome o = run({"-k", "512K", "--checksum", c.checksum, server.url("/c.bin"), out});
        EXPECT_EQ(o.status, c.status) << o.err;
        const bool good = c.status == 0;
        EXPECT_EQ(readFile(dir.file(good ? out : out + ".bad")), r.body);
        EXPECT_FALSE(fileExists(dir.file(good ? out + ".bad" : out)));
        EXPECT_FALSE(fileExists(dir.file(out + ".tmp")));
        EXPECT_FALSE(fileExists(dir.file(out + ".cfg")));
        if (!good) {
            EXPECT_NE(o.err.find("is " + sha256 + ", not " + wrong256), std::string::npos) << o.err;
            EXPECT_NE(o.err.find("renamed to " + out + ".bad"), std::string::npos) << o.err;
        }
    }
}

TEST_F(CliTest, WithAChecksumAnExistingOutputIsCompleteOnlyWhenItMatches) {
    Resource r;
    r.body = randomBytes(MiB + 7, 46);
    server.set("/e.bin", r);
    const std::string sha256 = coreutilsDigest("sha256sum", r.body, dir);
    ASSERT_EQ(sha256.size(), 64u);
    const std::string other = randomBytes(r.body.size(), 47);  // the right size, other bytes
    struct Case {
        const char* name;
        std::string existing;
        bool withChecksum;
        bool requests;       // any request made
        std::string result;  // OUTPUT afterwards
        bool bad;            // OUTPUT.bad holds the old file
    };
    const Case cases[] = {
        {"matching file: no request at all", r.body, true, false, r.body, false},
        {"right size, wrong bytes: moved aside, fetched again", other, true, true, r.body, true},
        {"without --checksum the size alone decides", other, false, true, other, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = "e" + std::to_string(i++) + ".bin";
        ASSERT_TRUE(writeFile(dir.file(out), c.existing));
        server.clearLog();
        std::vector<std::string> args = {server.url("/e.bin"), out};
        if (c.withChecksum) args.insert(args.begin(), {"--checksum", "sha256=" + sha256});
        Outcome o = run(args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(!server.requests().empty(), c.requests);
        EXPECT_EQ(readFile(dir.file(out)), c.result);
        EXPECT_EQ(fileExists(dir.file(out + ".bad")), c.bad);
        if (c.bad) {
            EXPECT_EQ(readFile(dir.file(out + ".bad")), c.existing);
            EXPECT_FALSE(gets("/e.bin").empty());
        } else {
            EXPECT_NE(o.err.find("complete already"), std::string::npos) << o.err;
            EXPECT_TRUE(gets("/e.bin").empty());
        }
    }
}

// An OUTPUT that does not match is moved aside to OUTPUT.bad; a download
// that does not match either must not take its place there.
TEST_F(CliTest, AMismatchingDownloadNeverReplacesTheOutputMovedAside) {
    Resource r;
    r.body = randomBytes(MiB + 5, 64);
    server.set("/m.bin", r);
    const std::string wanted = coreutilsDigest("sha256sum", randomBytes(r.body.size(), 65), dir);
    const std::string mine = randomBytes(r.body.size(), 66);  // the user's file, of the length
    ASSERT_TRUE(writeFile(dir.file("m.bin"), mine));
    const Outcome o = run({"--checksum", "sha256=" + wanted, server.url("/m.bin"), "m.bin"});
    EXPECT_EQ(o.status, 15) << o.err;
    EXPECT_EQ(readFile(dir.file("m.bin.bad")), mine);
    EXPECT_FALSE(fileExists(dir.file("m.bin")));
    EXPECT_FALSE(fileExists(dir.file("m.bin.cfg")));
    EXPECT_NE(o.err.find("do not use m.bin.tmp"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("renamed to m.bin.bad\n"), std::string::npos) << o.err;
}

// A file standing at OUTPUT.bad (what an earlier run moved aside) is never
// replaced: not by an existing OUTPUT that does not match, nor by a --simple
// download that does not.
TEST_F(CliTest, AFileAtOutputBadIsNeverReplaced) {
    Resource r;
    r.body = randomBytes(64 * 1024 + 3, 67);
    server.set("/b.bin", r);
    const std::string wanted = coreutilsDigest("sha256sum", randomBytes(r.body.size(), 68), dir);
    const std::string mine = randomBytes(r.body.size(), 69);
    const std::string older = "an older file moved aside";
    {
        SCOPED_TRACE("an existing OUTPUT that does not match");
        ASSERT_TRUE(writeFile(dir.file("b1.bin"), mine));
        ASSERT_TRUE(writeFile(dir.file("b1.bin.bad"), older));
        server.clearLog();
        const Outcome o = run({"--checksum", "sha256=" + wanted, server.url("/b.bin"), "b1.bin"});
        EXPECT_EQ(o.status, 5) << o.err;
        EXPECT_NE(o.err.find("a file stands there already"), std::string::npos) << o.err;
        EXPECT_TRUE(server.requests().empty());
        EXPECT_EQ(readFile(dir.file("b1.bin")), mine);
        EXPECT_EQ(readFile(dir.file("b1.bin.bad")), older);
    }
    {
        SCOPED_TRACE("a --simple download that does not match");
        ASSERT_TRUE(writeFile(dir.file("b2.bin.bad"), older));
        const Outcome o =
            run({"--simple", "--checksum", "sha256=" + wanted, server.url("/b.bin"), "b2.bin"});
        EXPECT_EQ(o.status, 15) << o.err;
        EXPECT_NE(o.err.find("do not use b2.bin"), std::string::npos) << o.err;
        EXPECT_EQ(readFile(dir.file("b2.bin.bad")), older);
        EXPECT_EQ(readFile(dir.file("b2.bin")), r.body);
    }
}

// Every -H line goes out on every request of a segmented job, the length
// request and each range request alike, in the order given; without the
// line the server's check refuses the job.
TEST_F(CliTest, HeaderLinesReachTheServerOnEveryRequestOfASegmentedJob) {
    Resource r;
    r.body = randomBytes(2 * MiB + 11, 48);
    r.requiredHeader = {"Authorization", "Bearer t0k3n"};
    server.set("/private.bin", r);

    Outcome denied = run({"-k", "512K", server.url("/private.bin"), "denied.bin"});
    EXPECT_EQ(denied.status, 17) << denied.err;  // the length request got 401
    EXPECT_NE(denied.err.find("401"), std::string::npos) << denied.err;
    EXPECT_FALSE(fileExists(dir.file("denied.bin")));

    server.clearLog();
    Outcome o = run({"-n", "3", "-k", "512K", "-H", "Authorization: Bearer t0k3n", "--header",
                     "X-Trace: 7", "-H", "X-Trace: 8", server.url("/private.bin"), "private.bin"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(readFile(dir.file("private.bin")), r.body);
    const auto log = server.requests("/private.bin");
    // The length request, a GET for the first 512 KiB; then 2 MiB + 11 in
    // five 512 KiB segments, in runs of 2, 1, 1 and 1 among three workers.
    EXPECT_EQ(gets("/private.bin").size(), 5u);
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[0].range, "bytes=0-524287");
    for (const auto& q : log) {
        SCOPED_TRACE(q.method + " " + q.range);
        EXPECT_EQ(q.header("authorization"), "Bearer t0k3n");
        ASSERT_EQ(q.headerCount("x-trace"), 2u);
        const auto values = q.headers.equal_range("x-trace");
        EXPECT_EQ(values.first->second, "7");
        EXPECT_EQ(std::next(values.first)->second, "8");
    }
    // The secret is nobody's business in a refusal either.
    Outcome refused =
        run({"-H", "Authorization Bearer t0k3n", server.url("/private.bin"), "x.bin"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.find("t0k3n"), std::string::npos) << refused.err;
}

// A server that gives no length anywhere: one GET, written in order; a
// whole answer is byte-exact, a cut one ends with status 16 and leaves
// nothing behind, and running the same command again fetches it anew.
// A saved download meets careless commands: an answer without a length (a
// captive portal's chunked page) ends with status 2, and an OUTPUT that is
// its temporary file with status 5; neither touches its work files, and the
// first command then continues it.
TEST_F(CliTest, CarelessCommandsNeverLoseASavedDownload) {
    const std::string body = randomBytes(4 * MiB, 53);
    Resource file;
    file.body = body;
    server.set("/file", file);
    Resource portal;
    portal.body = std::string(64 * 1024, 'P');
    portal.headLength = Resource::HeadLength::Missing;
    portal.chunked = true;
    server.set("/portal", portal);
    Resource other;
    other.body = randomBytes(4 * MiB, 54);  // the length of the saved job's temporary file
    server.set("/other", other);
    // Saved: the first half of each of four segments of 1 MiB.
    std::string temp = body;
    for (std::int64_t at = 0; at < 4 * MiB; ++at)
        if (at % MiB >= 512 * 1024) temp[static_cast<size_t>(at)] = '\0';
    std::string records;
    for (std::int64_t s = 0; s < 4; ++s) {
        const std::int64_t position = s * MiB + 512 * 1024, end = (s + 1) * MiB;
        for (std::int64_t v : {position, end})
            for (int i = 0; i < 8; ++i)
                records += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff);
    }
    ASSERT_TRUE(writeFile(dir.file("o.bin.tmp"), temp));
    ASSERT_TRUE(writeFile(dir.file("o.bin.cfg"), records));

    struct Case {
        const char* name;
        std::vector<std::string> command;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"an answer without a length",
         {server.url("/portal"), "o.bin"},
         2,
         "the saved job of o.bin is kept"},
        {"OUTPUT is the saved job's temporary file",
         {server.url("/other"), "o.bin.tmp"},
         5,
         "o.bin.tmp, a work file of the saved download of o.bin"},
        // The checksum of an existing OUTPUT is never taken of another
        // download's work file, which a mismatch would move to .bad.
        {"the same with a checksum that does not match it",
         {"--checksum", "sha256=" + std::string(64, '0'), server.url("/other"), "o.bin.tmp"},
         5,
         "o.bin.tmp, a work file of the saved download of o.bin"},
        {"its resume file, in other letters, with a checksum",
         {"--checksum", "sha256=" + std::string(64, '0'), server.url("/other"), "o.bin.CFG"},
         5,
         "o.bin.CFG, a work file of the saved download of o.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearLog();
        Outcome o = run(c.command);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_EQ(readFile(dir.file("o.bin.tmp")), temp);
        EXPECT_EQ(readFile(dir.file("o.bin.cfg")), records);
        EXPECT_FALSE(fileExists(dir.file("o.bin")));
        EXPECT_FALSE(fileExists(dir.file("o.bin.tmp.tmp")));
        EXPECT_FALSE(fileExists(dir.file("o.bin.tmp.bad")));
    }
    server.clearLog();
    Outcome o = run({server.url("/file"), "o.bin"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(readFile(dir.file("o.bin")), body);
    std::int64_t fetched = 0;
    for (const auto& r : gets("/file")) {
        long long first = 0, last = 0;
        ASSERT_EQ(std::sscanf(r.range.c_str(), "bytes=%lld-%lld", &first, &last), 2) << r.range;
        fetched += last - first + 1;
    }
    EXPECT_EQ(fetched, 2 * MiB);  // only what the saved job lacked
}

TEST_F(CliTest, UnknownLengthIsFetchedInOneRequestAndACutOneKeepsNothing) {
    Resource whole;
    whole.body = randomBytes(3 * MiB + 17, 49);
    whole.headLength = Resource::HeadLength::Missing;
    whole.chunked = true;
    Resource cut = whole;
    cut.dropAfterBytes = 1 * MiB;
    cut.dropCount = 2;  // the GET of the length request and the first body
    server.set("/whole", whole);
    server.set("/cut", cut);
    struct Case {
        const char* name;
        std::string path;
        int status;
    };
    const Case cases[] = {{"the answer ends cleanly", "/whole", 0},
                          {"the answer is cut", "/cut", 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearLog();
        const std::string out = c.path.substr(1) + ".bin";
        Outcome o = run({"-n", "8", server.url(c.path), out});
        EXPECT_EQ(o.status, c.status) << o.err;
        // The length request, a GET for the first bytes, learns no length;
        // then the body comes in one request, without a range.
        const auto log = gets(c.path);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].range, "bytes=0-1048575");
        EXPECT_EQ(log[1].range, "");
        EXPECT_FALSE(fileExists(dir.file(out + ".tmp")));
        EXPECT_FALSE(fileExists(dir.file(out + ".cfg")));
        EXPECT_EQ(o.err.find("--simple"), std::string::npos) << o.err;  // no advice to use it
        if (c.status == 0) {
            EXPECT_EQ(readFile(dir.file(out)), whole.body);
            EXPECT_NE(
                o.err.find("saved " + out + " (" + std::to_string(whole.body.size()) + " bytes"),
                std::string::npos)
                << o.err;
            continue;
        }
        EXPECT_FALSE(fileExists(dir.file(out)));
        EXPECT_NE(
            o.err.find("the answer of unknown length from " + server.url(c.path) + " was cut: "),
            std::string::npos)
            << o.err;
        EXPECT_NE(o.err.find("did not end cleanly"), std::string::npos)
            << o.err;  // the library's cause
        EXPECT_NE(o.err.find("nothing was kept"), std::string::npos) << o.err;
        EXPECT_EQ(messages(o.err), 2) << o.err;  // "downloading", then why it ended

        Outcome again = run({server.url(c.path), out});  // the drops are used up
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(readFile(dir.file(out)), whole.body);
    }
}

// On a terminal the live line shows bytes and speed, and no percentage,
// while the total is unknown; the last state, with the total, ends it.
TEST_F(CliTest, LiveProgressOfAnUnknownLengthHasNoPercentage) {
    Resource r;
    r.body = randomBytes(2 * MiB, 50);
    r.headLength = Resource::HeadLength::Missing;
    r.chunked = true;
    r.rateBytesPerSec = 2 * MiB;  // about a second: several redraws
    server.set("/live", r);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    pid_t pid = spawn({server.url("/live"), "live.bin"}, "", [&slave, master] {
        close(master);
        setsid();
        const int tty = open(slave.c_str(), O_RDWR);
        if (tty >= 0) dup2(tty, 2);  // standard error only: a terminal
    });
    std::string screen;
    char buf[4096];
    for (;;) {  // until the program has closed the terminal (EIO)
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        screen.append(buf, static_cast<std::size_t>(n));
    }
    close(master);
    Outcome o = finish(pid);
    EXPECT_EQ(o.status, 0) << screen;
    EXPECT_EQ(readFile(dir.file("live.bin")), r.body);
    std::vector<std::string> frames;  // what each '\r' redraw showed
    std::size_t at = 0;
    while ((at = screen.find('\r', at)) != std::string::npos) {
        const std::size_t end = screen.find_first_of("\r\n", at + 1);
        std::string frame =
            screen.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        frame.erase(frame.find_last_not_of(' ') + 1);
        if (!frame.empty()) frames.push_back(frame);
        at = at + 1;
    }
    std::vector<std::string> running;  // frames of the transfer itself
    for (const auto& f : frames)
        if (f.find("B/s") != std::string::npos && f.find("vantrel-get: ") == std::string::npos)
            running.push_back(f);
    ASSERT_GE(running.size(), 3u) << screen;
    // Only once the last byte is in is the total known; the reporter may draw
    // that state more than once before it stops.
    const std::string complete = "100.0%  2.0 MiB / 2.0 MiB";
    std::size_t unknown = 0;
    while (unknown < running.size() && running[unknown].rfind(complete, 0) != 0) {
        EXPECT_EQ(running[unknown].find('%'), std::string::npos) << running[unknown];
        EXPECT_EQ(running[unknown].find(" / "), std::string::npos) << running[unknown];
        ++unknown;
    }
    EXPECT_GE(unknown, 2u) << screen;
    for (std::size_t i = unknown; i < running.size(); ++i)
        EXPECT_EQ(running[i].rfind(complete, 0), 0u) << running[i];
    EXPECT_EQ(running.back().rfind(complete, 0), 0u) << running.back();
}

// The stored count falls back while the job runs: the remote file was
// replaced (the job starts over) or the server stopped honouring ranges (it
// goes on with one connection). One line says which, once; the file at the
// end is the server's latest.
TEST_F(CliTest, AJobThatFallsBackSaysWhyOnce) {
    const std::string oldBody = randomBytes(2 * MiB, 51);
    const std::string newBody = randomBytes(2 * MiB + 100, 52);
    const std::string changed =
        "vantrel-get: the remote file changed during the download: starting over";
    const std::string ignored =
        "vantrel-get: the server ignores ranges: going on with one connection";
    Resource v1;
    v1.body = oldBody;
    v1.etag = "\"v1\"";
    v1.rateBytesPerSec = 2 * MiB;  // an eighth of a second for each segment
    Resource v2;
    v2.body = newBody;
    v2.etag = "\"v2\"";
    Resource deaf = v1;  // the same file, from a server that ignores ranges
    deaf.supportRanges = false;
    deaf.rateBytesPerSec = 4 * MiB;  // its first block stays below what was stored
    struct Case {
        const char* name;
        Resource after;
        std::string line, notLine;
    };
    const Case cases[] = {
        {"the file is replaced", v2, changed, ignored},
        {"ranges are ignored from then on", deaf, ignored, changed},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Resource r = v1;
        r.replacement = std::make_shared<Resource>(c.after);
        // The length request and the first three runs of the two workers
        // (segments 0-3, 4-5 and 6) see v1; the request for the last
        // segment sees the change, after 1.5 MiB are stored, more than the
        // first block afterwards (256 KiB at most), so the count falls.
        r.replaceAtRequest = 4;
        const std::string path = "/moving" + std::to_string(i);
        const std::string out = "moving" + std::to_string(i++) + ".bin";
        server.set(path, r);
        Outcome o = run({"-n", "2", "-k", "256K", server.url(path), out});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(readFile(dir.file(out)), c.after.body);
        std::size_t count = 0;
        for (std::size_t at = o.err.find(c.line); at != std::string::npos;
             at = o.err.find(c.line, at + 1))
            ++count;
        EXPECT_EQ(count, 1u) << o.err;
        EXPECT_EQ(o.err.find(c.notLine), std::string::npos) << o.err;
        EXPECT_FALSE(fileExists(dir.file(out + ".tmp")));
        EXPECT_FALSE(fileExists(dir.file(out + ".cfg")));
    }
}

// ---- Causes, logins, cookies, file times, the conversation -------------------

// The line of the program that follows "downloading ... -> ...": the first
// line of the message of a failure.
std::string lineAfterDownloading(const std::string& err) {
    const std::size_t start = err.find("vantrel-get: downloading ");
    if (start == std::string::npos) return "";
    const std::size_t next = err.find('\n', start);
    if (next == std::string::npos) return "";
    const std::size_t end = err.find('\n', next + 1);
    return err.substr(next + 1, end == std::string::npos ? std::string::npos : end - next - 1);
}

// Each cause of a failure has its status, and the first line says it.
TEST_F(CliTest, EachCauseOfAFailureHasItsStatusAndSaysItFirst) {
    TestServer otherCa(TestServer::Tls::OtherCa);
    TestServer wrongHost(TestServer::Tls::On,
                         "127.0.0.2");  // its certificate names 127.0.0.1 and localhost
    Resource ok;
    ok.body = randomBytes(64 * 1024, 100);
    otherCa.set("/f", ok);
    wrongHost.set("/f", ok);
    for (int status : {404, 401, 500}) {
        Resource r;
        r.status = status;
        server.set("/" + std::to_string(status), r);
    }
    Resource stall;
    stall.body = ok.body;
    stall.stallMs = 60000;
    stall.stallAfterBytes = 0;
    server.set("/stall", stall);
    const std::string ca = TestCa::instance().caFile();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string firstLine;  // the start of the message's first line
    };
    const Case cases[] = {
        {"404",
         {server.url("/404")},
         17,
         "vantrel-get: the server answered 404 Not Found for " + server.url("/404")},
        {"401", {server.url("/401")}, 17, "vantrel-get: the server answered 401 Unauthorized for "},
        {"500",
         {server.url("/500")},
         18,
         "vantrel-get: the server answered 500 Internal Server Error for "},
        {"connection refused",
         {"http://127.0.0.1:" + std::to_string(refusedPort()) + "/f"},
         20,
         "vantrel-get: could not connect to the server of http://127.0.0.1:"},
        {"unknown host",
         {"http://no-such-host.invalid/f"},
         21,
         "vantrel-get: the host name of http://no-such-host.invalid/f could not be resolved"},
        {"untrusted CA",
         {"--cacert", ca, otherCa.url("/f")},
         22,
         "vantrel-get: the server's certificate is not trusted: SSL certificate problem: unable to "
         "get local issuer "
         "certificate"},
        {"wrong host name",
         {"--cacert", ca, "https://127.0.0.2:" + std::to_string(wrongHost.port()) + "/f"},
         22,
         "vantrel-get: the server's certificate is not trusted: SSL: no alternative certificate "
         "subject name matches"},
        {"a stall",
         {"-n", "2", "-k", "16K", "--give-up-after", "2s", server.url("/stall")},
         23,
         "vantrel-get: gave up after 2 s without storing a byte of " + server.url("/stall") +
             ": no data for 2 s on 2 connections"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("f.bin");
        const Outcome o = run(args);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_EQ(lineAfterDownloading(o.err).find(c.firstLine), 0u) << o.err;
        for (const char* ext : {"", ".tmp", ".cfg"})
            std::remove(dir.file(std::string("f.bin") + ext).c_str());
    }
}

Resource loginResource(const std::string& body, Resource::Login::Scheme scheme) {
    Resource r;
    r.body = body;
    r.login.scheme = scheme;
    r.login.user = "ann";
    r.login.password = "pa55:word";
    return r;
}

TEST_F(CliTest, LoginsWithUserNetrcAndNotToAnotherHost) {
    using Scheme = Resource::Login::Scheme;
    const std::string body = randomBytes(600 * 1024, 101);
    server.set("/basic", loginResource(body, Scheme::Basic));
    server.set("/digest", loginResource(body, Scheme::Digest));
    TestServer other;
    other.set("/basic", loginResource(body, Scheme::Basic));
    Resource away;
    away.status = 302;
    away.location = "http://localhost:" + std::to_string(other.port()) + "/basic";
    server.set("/away", away);
    writeFile(dir.file(".netrc"), "machine 127.0.0.1 login ann password pa55:word\n");
    const std::string home = "HOME=" + dir.path();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool netrcHome;
        int status;
    };
    const Case cases[] = {
        {"Basic", {"-u", "ann:pa55:word", server.url("/basic")}, false, 0},
        {"Digest", {"--user", "ann:pa55:word", server.url("/digest")}, false, 0},
        {"wrong password", {"-u", "ann:nope", server.url("/basic")}, false, 17},
        {"no password and no terminal", {"-u", "ann", server.url("/basic")}, false, 1},
        {".netrc, Basic", {"--netrc", server.url("/basic")}, true, 0},
        {".netrc, Digest", {"--netrc", server.url("/digest")}, true, 0},
        {"no credentials", {server.url("/basic")}, true, 17},
        {"a redirect to another host", {"-u", "ann:pa55:word", server.url("/away")}, false, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("f.bin");
        const Outcome o = run(args, "", [&] {
            if (c.netrcHome)
                putenv(const_cast<char*>(home.c_str()));
            else
                setenv("HOME", "/nonexistent", 1);
            setsid();  // no terminal to ask a password on
        });
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_EQ(o.err.find("pa55"), std::string::npos) << o.err;
        if (c.status == 0) {
            EXPECT_EQ(readFile(dir.file("f.bin")), body);
        }
        std::remove(dir.file("f.bin").c_str());
    }
    ASSERT_FALSE(other.requests("/basic").empty());
    for (const auto& q : other.requests("/basic")) EXPECT_EQ(q.headerCount("authorization"), 0u);
}

TEST_F(CliTest, CookiesOfARedirectAndOfTheLengthRequestGoWithEveryRequestAndAreSaved) {
    const std::string body = randomBytes(900 * 1024, 102);
    const std::pair<std::string, std::string> cookie{"cookie", "id=77"};
    Resource login;
    login.status = 302;
    login.location = "/byredirect";
    login.extraHeaders = {{"Set-Cookie", "id=77; Path=/"}};
    server.set("/login", login);
    Resource byRedirect;
    byRedirect.body = body;
    byRedirect.requiredHeader = cookie;
    server.set("/byredirect", byRedirect);
    Resource byLength;
    byLength.body = body;
    byLength.extraHeaders = {{"Set-Cookie", "id=77; Path=/"}};
    byLength.requiredGetHeader = cookie;
    byLength.requiredGetHeaderFrom = 1;  // the length request, a ranged GET, sets it
    server.set("/bylength", byLength);
    server.set("/fromfile", byRedirect);
    writeFile(dir.file("jar.txt"), "127.0.0.1\tFALSE\t/\tFALSE\t0\tid\t77\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* path;  // whose range requests must carry the cookie
        bool setByLength;  // the first GET of `path` is the length request that sets it
    };
    const Case cases[] = {
        {"set by a redirect", {server.url("/login")}, "/byredirect", false},
        {"set by the length request", {server.url("/bylength")}, "/bylength", true},
        {"loaded from a file",
         {"--load-cookies", "jar.txt", server.url("/fromfile")},
         "/fromfile",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-n", "3", "-k", "128K", "--save-cookies", "saved.txt"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("f.bin");
        const Outcome o = run(args);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(readFile(dir.file("f.bin")), body);
        auto ranged = gets(c.path);
        // The length request of /bylength (its first GET) gets the cookie.
        if (c.setByLength && !ranged.empty()) ranged.erase(ranged.begin());
        EXPECT_GE(ranged.size(), 3u);
        for (const auto& q : ranged) EXPECT_EQ(q.header("cookie"), "id=77") << q.range;
        EXPECT_NE(readFile(dir.file("saved.txt")).find("\tid\t77"), std::string::npos);
        std::remove(dir.file("f.bin").c_str());
        std::remove(dir.file("saved.txt").c_str());
    }
}

time_t mtimeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

void setMtime(const std::string& path, time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// -R by default, --no-remote-time; -N against newer, older, same time and
// another size.
TEST_F(CliTest, RemoteTimeAndTimestamping) {
    const std::string body = randomBytes(200 * 1024, 103);
    Resource r;
    r.body = body;
    r.lastModified = "Tue, 08 Jun 2021 10:00:00 GMT";
    const time_t remote = 1623146400;
    server.set("/dated", r);
    Outcome o = run({server.url("/dated"), "r.bin"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(mtimeOf(dir.file("r.bin")), remote);
    o = run({"--no-remote-time", server.url("/dated"), "now.bin"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_GT(mtimeOf(dir.file("now.bin")), remote + 86400);

    struct Case {
        const char* name;
        std::string existing;
        time_t time;
        bool fetched;
    };
    const Case cases[] = {
        {"the remote file is newer", std::string(body.size(), 'o'), remote - 3600, true},
        {"the remote file is older", std::string(body.size(), 'n'), remote + 3600, false},
        {"the same time", std::string(body.size(), 's'), remote, false},
        {"the same time, another size", std::string(body.size() - 1, 'z'), remote, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("n.bin"), c.existing);
        setMtime(dir.file("n.bin"), c.time);
        server.clearLog();
        o = run({"-N", server.url("/dated"), "n.bin"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(readFile(dir.file("n.bin")), c.fetched ? body : c.existing);
        EXPECT_EQ(gets("/dated").empty(), !c.fetched);
        EXPECT_EQ(o.err.find("complete already") != std::string::npos, !c.fetched) << o.err;
    }
}

// A saved job that cannot be continued says why before anything is fetched;
// the summary's count is what the server sent in this run.
TEST_F(CliTest, ASavedJobSaysWhyItStartsAfreshAndTheSummaryCountsWhatTheServerSent) {
    const std::string body = randomBytes(2 * MiB, 104);
    Resource cut;
    cut.body = body;
    cut.stallMs = 60000;
    cut.stallAfterBytes = 100 * 1024;
    server.set("/first", cut);
    Outcome o =
        run({"-n", "2", "-k", "512K", "--give-up-after", "1s", server.url("/first"), "s.bin"});
    ASSERT_EQ(o.status, 23) << o.err;
    ASSERT_TRUE(fileExists(dir.file("s.bin.cfg")));
    const std::int64_t sentBefore = server.bodyBytesSent();

    Resource whole;
    whole.body = body;
    server.set("/second", whole);
    o = run({"-n", "2", "-k", "512K", server.url("/second"), "s.bin"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(readFile(dir.file("s.bin")), body);
    const std::size_t why =
        o.err.find("vantrel-get: the saved job is for another URL, starting afresh");
    EXPECT_NE(why, std::string::npos) << o.err;
    EXPECT_LT(why, o.err.find("saved s.bin")) << o.err;
    // Afresh: the whole file came in this run, which the summary shows as it is.
    EXPECT_EQ(server.bodyBytesSent() - sentBefore, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(o.err.find("fetched in this run"), std::string::npos) << o.err;

    // Continued: the summary names what the server sent this time.
    server.set("/first", cut);
    std::remove(dir.file("s.bin").c_str());
    o = run({"-n", "2", "-k", "512K", "--give-up-after", "1s", server.url("/first"), "c.bin"});
    ASSERT_EQ(o.status, 23) << o.err;
    server.set("/first", whole);
    const std::int64_t before = server.bodyBytesSent();
    o = run({"-n", "2", "-k", "512K", server.url("/first"), "c.bin"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(readFile(dir.file("c.bin")), body);
    const std::int64_t sent = server.bodyBytesSent() - before;
    EXPECT_LT(sent, static_cast<std::int64_t>(body.size()));
    EXPECT_NE(o.err.find("(" + vget::formatBytes(sent) + " fetched in this run)"),
              std::string::npos)
        << o.err << " sent " << sent;
}

// The default User-Agent is the program's; -U replaces it.
TEST_F(CliTest, UserAgentIsTheProgramsOrTheOneGiven) {
    Resource r;
    r.body = randomBytes(100 * 1024, 105);
    server.set("/ua", r);
    const std::string version = run({"--version"}).out;
    ASSERT_EQ(version.find("vantrel-get "), 0u);
    const std::string expected = "vantrel-get/" + version.substr(12, version.find('\n') - 12);
    ASSERT_EQ(run({server.url("/ua"), "a.bin"}).status, 0);
    for (const auto& q : server.requests("/ua")) EXPECT_EQ(q.header("user-agent"), expected);
    server.clearLog();
    ASSERT_EQ(run({"-U", "Agent/1.0", server.url("/ua"), "b.bin"}).status, 0);
    for (const auto& q : server.requests("/ua")) EXPECT_EQ(q.header("user-agent"), "Agent/1.0");
    server.clearLog();
    ASSERT_EQ(run({"--simple", server.url("/ua"), "c.bin"}).status, 0);
    ASSERT_EQ(server.requests("/ua").size(), 1u);
    EXPECT_EQ(server.requests("/ua")[0].header("user-agent"), expected);
}

// The environment's proxy keeps working, --proxy and --noproxy decide over it.
TEST_F(CliTest, ProxyFromTheEnvironmentOrTheOptions) {
    Resource r;
    r.body = randomBytes(100 * 1024, 106);
    server.set("/p", r);
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(refusedPort());
    const std::string env = "http_proxy=" + nowhere;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool envProxy;
        int status;
    };
    const Case cases[] = {
        {"the environment's proxy", {}, true, 20},
        {"--noproxy over the environment", {"--noproxy", "127.0.0.1"}, true, 0},
        {"--proxy none over the environment", {"--proxy", ""}, true, 0},
        {"--proxy", {"--proxy", nowhere}, false, 20},
        {"--proxy with --noproxy", {"--proxy", nowhere, "--noproxy", "*"}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back(server.url("/p"));
        args.push_back("p.bin");
        const Outcome o = run(args, "", [&] {
            unsetenv("http_proxy");
            unsetenv("no_proxy");
            unsetenv("NO_PROXY");
            if (c.envProxy) putenv(const_cast<char*>(env.c_str()));
        });
        EXPECT_EQ(o.status, c.status) << o.err;
        std::remove(dir.file("p.bin").c_str());
    }
}

// -v shows requests and answers with their headers, the redirect and the
// TLS connection, secrets masked.
TEST_F(CliTest, VerboseShowsTheConversationWithSecretsMasked) {
    TestServer tls(TestServer::Tls::On);
    Resource login;
    login.status = 302;
    login.location = "/v";
    login.extraHeaders = {{"Set-Cookie", "sid=verysecret; Path=/"}};
    tls.set("/start", login);
    tls.set("/v", loginResource(randomBytes(300 * 1024, 107), Resource::Login::Scheme::Basic));
    const Outcome o = run({"-v", "-n", "2", "-k", "100K", "--cacert", TestCa::instance().caFile(),
                           "-u", "ann:pa55:word", tls.url("/start"), "v.bin"});
    ASSERT_EQ(o.status, 0) << o.err;
    // The length request is a GET for the first bytes (vantrel-get's ranged
    // length request).
    for (const char* part :
         {"vantrel-get: > GET /start HTTP/1.1", "vantrel-get: < HTTP/1.1 302",
          "vantrel-get: < Location: /v", "vantrel-get: > GET /v HTTP/1.1",
          "vantrel-get: > Range: bytes=", "vantrel-get: < HTTP/1.1 206",
          "vantrel-get: > Authorization: Basic ***", "vantrel-get: > Cookie: sid=***",
          "vantrel-get: < Set-Cookie: sid=***; Path=/", "vantrel-get: * SSL connection using TLSv1",
          "subject: O=Vantrel tests; CN=localhost"})
        EXPECT_NE(o.err.find(part), std::string::npos) << part;
    EXPECT_EQ(o.err.find("verysecret"), std::string::npos);
    EXPECT_EQ(o.err.find("pa55"), std::string::npos);
    EXPECT_EQ(o.out.find("pa55"), std::string::npos);
}

}  // namespace

// ---- Several downloads ------------------------------------------------------------

// One command line of several downloads (or a refused one) and what it must
// leave: each file with the body of its resource, the status, a part of
// standard error, and whether any request reached the server.
struct ManyCase {
    const char* name;
    std::vector<std::string> args;  // "@/p" stands for the server's URL of /p
    std::string list;               // the -i file "list" (with "@/p" URLs) when not empty
    int status;
    std::vector<std::pair<std::string, std::string>> files;  // path -> resource path
    std::string err;                                         // a part of standard error
    bool requests;                                           // any request reached the server
    std::vector<std::string> absent = {};                    // paths that must not exist
};

class ManyTest : public CliTest {
protected:
    void SetUp() override {
        for (const char* p : {"/a.bin", "/b.bin", "/c.bin"}) {
            Resource r;
            r.body = randomBytes(300000 + std::string(p).size() * 1000 + p[1],
                                 static_cast<uint32_t>(p[1]));
            bodies[p] = r.body;
            server.set(p, r);
        }
        mkdir(dir.file("sub").c_str(), 0700);
    }
    // Waits until the resume file `cfg` records a byte (the limit only
    // keeps a broken build from hanging).
    bool waitForSaved(const std::string& cfg) {
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (savedBytes(dir.file(cfg)) <= 0 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return savedBytes(dir.file(cfg)) > 0;
    }
    std::string expand(std::string s) {
        for (std::size_t at = s.find("@/"); at != std::string::npos; at = s.find("@/", at))
            s.replace(at, 1, server.baseUrl());
        return s;
    }
    std::map<std::string, std::string> bodies;
};

TEST_F(ManyTest, CommandLinesOfSeveralDownloads) {
    Resource busy;
    busy.status = 503;
    server.set("/busy", busy);
    const std::string shaB = coreutilsDigest("sha256sum", bodies["/b.bin"], dir);
    ASSERT_EQ(shaB.size(), 64u);
    const std::vector<ManyCase> cases = {
        {"two URLs",
         {"@/a.bin", "@/b.bin"},
         "",
         0,
         {{"a.bin", "/a.bin"}, {"b.bin", "/b.bin"}},
         "2 saved",
         true},
        {"-P",
         {"-P", "sub", "@/a.bin", "@/b.bin", "@/c.bin"},
         "",
         0,
         {{"sub/a.bin", "/a.bin"}, {"sub/b.bin", "/b.bin"}, {"sub/c.bin", "/c.bin"}},
         "3 saved",
         true,
         {"a.bin"}},
        {"a directory as OUTPUT",
         {"@/a.bin", "sub"},
         "",
         0,
         {{"sub/a.bin", "/a.bin"}},
         "saved sub/a.bin",
         true},
        {"-o", {"-o", "named", "@/a.bin"}, "", 0, {{"named", "/a.bin"}}, "saved named", true},
        {"-j 1 keeps going after a failure, whose cause gives the status",
         {"-j", "1", "@/a.bin", "@/missing", "@/b.bin"},
         "",
         17,
         {{"a.bin", "/a.bin"}, {"b.bin", "/b.bin"}},
         "failed: missing (" + server.url("/missing") +
             ", status 17): the server answered 404 Not Found",
         true},
        {"the first failure in the order given decides",
         {"-j", "2", "@/busy", "@/missing"},
         "",
         18,
         {},
         "failed: missing (" + server.url("/missing") + ", status 17)",
         true},
        {"-i with options",
         {"-i", "list", "@/c.bin"},
         "# two files\n\n@/a.bin\n  out=x.bin\n  dir=sub\n@/b.bin\n\theader=X-Probe: 7\n  "
         "checksum=sha256=" +
             shaB + "\n",
         0,
         {{"sub/x.bin", "/a.bin"}, {"b.bin", "/b.bin"}, {"c.bin", "/c.bin"}},
         "3 saved",
         true},
        {"-i with a bad option line",
         {"-i", "list"},
         "@/a.bin\n  out=x\n  speed=3\n",
         1,
         {},
         "list:3: unknown option \"speed\"",
         false,
         {"x", "a.bin"}},
        {"-i with a line that is no URL",
         {"-i", "list"},
         "@/a.bin\nftp://h/x\n",
         1,
         {},
         "list:2: expected a URL",
         false,
         {"a.bin"}},
        {"-i with an option before any URL",
         {"-i", "list"},
         "  out=x\n@/a.bin\n",
         1,
         {},
         "list:1:",
         false},
        {"-i with an empty source between tabs",
         {"-i", "list"},
         "@/a.bin\t\t@/b.bin\n",
         1,
         {},
         "an empty source",
         false},
        {"-i with a bad checksum",
         {"-i", "list"},
         "@/a.bin\n  checksum=sha256=12\n",
         1,
         {},
         "list:2: checksum=",
         false},
        {"two downloads to one OUTPUT",
         {"-i", "list"},
         "@/a.bin\n  out=same\n@/b.bin\n  out=./same\n",
         1,
         {},
         "would both be saved as",
         false,
         {"same"}},
        {"one name from two URLs",
         {"--no-content-disposition", "@/a.bin", "@/a.bin?x=1"},
         "",
         1,
         {},
         "would both be saved as a.bin",
         false},
        {"one name from two URLs, the server naming neither",
         {"-j", "1", "@/a.bin", "@/a.bin?x=1"},
         "",
         1,
         {{"a.bin", "/a.bin"}},
         "another download of this run saves to a.bin",
         true},
        {"a URL given twice",
         {"@/a.bin", "@/b.bin", "@/a.bin"},
         "",
         1,
         {},
         "is given twice",
         false,
         {"a.bin"}},
        {"OUTPUT with two URLs", {"@/a.bin", "@/b.bin", "out"}, "", 1, {}, "give -P DIR", false},
        {"-o with two URLs",
         {"-o", "x", "@/a.bin", "@/b.bin"},
         "",
         1,
         {},
         "-o names the file of one URL",
         false},
        {"-j out of range",
         {"-j", "17", "@/a.bin"},
         "",
         1,
         {},
         "--jobs must be between 1 and 16",
         false},
    };
    for (const ManyCase& c : cases) {
        SCOPED_TRACE(c.name);
        removeTree(dir.path());
        mkdir(dir.path().c_str(), 0700);
        mkdir(dir.file("sub").c_str(), 0700);
        server.clearLog();
        if (!c.list.empty()) {
            ASSERT_TRUE(writeFile(dir.file("list"), expand(c.list)));
        }
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(expand(a));
        const Outcome r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(server.requests().empty(), !c.requests) << r.err;
        for (const auto& f : c.files)
            EXPECT_EQ(readFile(dir.file(f.first)), bodies[f.second]) << f.first;
        for (const std::string& p : c.absent) EXPECT_FALSE(fileExists(dir.file(p))) << p;
        EXPECT_TRUE(r.out.empty()) << r.out;
        if (std::string(c.name) == "-i with options") {
            for (const auto& q : server.requests("/b.bin"))
                EXPECT_EQ(q.header("x-probe"), "7") << q.method;
            for (const auto& q : server.requests("/a.bin"))
                EXPECT_EQ(q.header("x-probe"), "") << q.method;
        }
    }
}

// -i - reads the list from standard input.
TEST_F(ManyTest, AListOnStandardInput) {
    ASSERT_TRUE(writeFile(dir.file("list"),
                          server.url("/a.bin") + "\n  out=one\n" + server.url("/b.bin") + "\n"));
    const std::string list = dir.file("list");
    const Outcome r = run({"-i", "-", "-P", "sub"}, "", [list] {
        const int in = open(list.c_str(), O_RDONLY);
        dup2(in, 0);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir.file("sub/one")), bodies["/a.bin"]);
    EXPECT_EQ(readFile(dir.file("sub/b.bin")), bodies["/b.bin"]);
    const Outcome bad = run({"-i", "-"}, "", [] {
        int p[2];
        if (pipe(p) != 0) _exit(125);
        const char text[] = "# list\n\n  out=x\n";
        if (write(p[1], text, sizeof text - 1) < 0) _exit(125);
        close(p[1]);
        dup2(p[0], 0);
    });
    EXPECT_EQ(bad.status, 1) << bad.err;
    EXPECT_NE(bad.err.find("standard input:3: an option line"), std::string::npos) << bad.err;
}

// Ctrl-C stops every running download and keeps its work files; the same
// command continues them all, fetching none of the bytes saved before.
TEST_F(ManyTest, CtrlCDuringThreeDownloadsAndTheSameCommandAgain) {
    std::vector<std::string> paths = {"/a.bin", "/b.bin", "/c.bin"};
    for (const std::string& p : paths) {
        Resource slow;
        slow.body = randomBytes(6 * MiB, static_cast<uint32_t>(p[1]));
        slow.rateBytesPerSec = MiB;
        bodies[p] = slow.body;
        server.set(p, slow);
    }
    const std::vector<std::string> command = {
        "-n", "2", "-k", "1M", server.url("/a.bin"), server.url("/b.bin"), server.url("/c.bin")};
    pid_t pid = spawn(command);
    for (const std::string& p : paths) ASSERT_TRUE(waitForSaved(p.substr(1) + ".cfg")) << p;
    kill(pid, SIGINT);
    const Outcome stopped = finish(pid);
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    std::int64_t missing = 0;
    for (const std::string& p : paths) {
        const std::string name = p.substr(1);
        EXPECT_FALSE(fileExists(dir.file(name))) << name;
        ASSERT_TRUE(fileExists(dir.file(name + ".tmp"))) << name;
        const std::int64_t saved = savedBytes(dir.file(name + ".cfg"));
        ASSERT_GT(saved, 0) << name;
        missing += 6 * MiB - saved;
    }
    for (const std::string& p : paths) {
        Resource fast;
        fast.body = bodies[p];
        server.set(p, fast);
    }
    const std::int64_t before = settledBodyBytes();
    const Outcome again = run(command);
    EXPECT_EQ(again.status, 0) << again.err;
    for (const std::string& p : paths) EXPECT_EQ(readFile(dir.file(p.substr(1))), bodies[p]) << p;
    EXPECT_LE(server.bodyBytesSent() - before, missing);
    EXPECT_NE(again.err.find("3 saved"), std::string::npos) << again.err;

    // Once more: all three are complete already, and none is fetched.
    const std::int64_t after = server.bodyBytesSent();
    const Outcome third = run(command);
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(server.bodyBytesSent(), after);
    EXPECT_NE(third.err.find("3 skipped as complete already"), std::string::npos) << third.err;
}

// Sixteen downloads at once, each in a job slot of its own: one Ctrl-C stops
// them all, each keeping its work files, and the same command finishes them.
TEST_F(ManyTest, CtrlCDuringSixteenDownloadsAtOnceStopsEveryOne) {
    constexpr int kDownloads = 16;
    std::vector<std::string> command = {"-q", "-j", "16", "-n", "2", "-k", "1M"};
    for (int i = 0; i < kDownloads; ++i) {
        const std::string p = "/m" + std::to_string(i) + ".bin";
        Resource slow;
        slow.body = randomBytes(2 * MiB, static_cast<uint32_t>(100 + i));
        slow.firstGetRateBytesPerSec = 64 * MiB;  // the length request brings its run at once
        slow.rateBytesPerSec = MiB / 4;           // the second run takes seconds
        bodies[p] = slow.body;
        server.set(p, slow);
        command.push_back(server.url(p));
    }
    const pid_t pid = spawn(command);
    for (int i = 0; i < kDownloads; ++i)
        ASSERT_TRUE(waitForSaved("m" + std::to_string(i) + ".bin.cfg")) << i;
    kill(pid, SIGINT);
    const Outcome stopped = finish(pid);
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    for (int i = 0; i < kDownloads; ++i) {
        const std::string name = "m" + std::to_string(i) + ".bin";
        EXPECT_FALSE(fileExists(dir.file(name))) << name;
        EXPECT_TRUE(fileExists(dir.file(name + ".tmp"))) << name;
        EXPECT_GT(savedBytes(dir.file(name + ".cfg")), 0) << name;
    }
    for (int i = 0; i < kDownloads; ++i) {
        const std::string p = "/m" + std::to_string(i) + ".bin";
        Resource fast;
        fast.body = bodies[p];
        server.set(p, fast);
    }
    const Outcome again = run(command);
    EXPECT_EQ(again.status, 0) << again.err;
    for (int i = 0; i < kDownloads; ++i) {
        const std::string p = "/m" + std::to_string(i) + ".bin";
        EXPECT_EQ(readFile(dir.file(p.substr(1))), bodies[p]) << p;
    }
}

// OUTPUT "-": the file goes to standard output in order and nothing of it
// stays on disk; a closed pipe ends it with status 13.
TEST_F(ManyTest, StandardOutputGetsTheFileAndNothingStaysOnDisk) {
    Resource big;
    big.body = randomBytes(3 * MiB + 17, 5);
    server.set("/big", big);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-o", "-", server.url("/big")},
          std::vector<std::string>{server.url("/big"), "-"}}) {
        SCOPED_TRACE(args.front());
        server.clearLog();
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), big.body.size());
        EXPECT_TRUE(r.out == big.body);
        EXPECT_EQ(coreutilsDigest("sha256sum", r.out, dir),
                  coreutilsDigest("sha256sum", big.body, dir));
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{".stdout", ".stderr", "sub"}));
        // One connection: the length request for the first bytes, then
        // requests of the rest of the file.
        const auto asked = gets("/big");
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.front().range.rfind("bytes=0-", 0), 0u) << asked.front().range;
        const std::string last = "-" + std::to_string(big.body.size() - 1);
        for (std::size_t i = 1; i < asked.size(); ++i)
            EXPECT_EQ(asked[i].range.substr(asked[i].range.size() -
                                            std::min(asked[i].range.size(), last.size())),
                      last)
                << asked[i].range;
    }
    const Outcome refused = run({"-o", "-", server.url("/a.bin"), server.url("/b.bin")});
    EXPECT_EQ(refused.status, 1) << refused.err;
    const Outcome verbose = run({"-v", "-o", "-", server.url("/a.bin")});
    EXPECT_EQ(verbose.status, 1) << verbose.err;
}

// Without OUTPUT the server's Content-Disposition names the file, under the
// rules of a name from the URL; the length request is made once.
TEST_F(ManyTest, ContentDispositionNamesTheFile) {
    struct Case {
        const char* name;
        std::string disposition;
        std::vector<std::string> extra;  // options before the URL
        std::string saved;               // where the file must be
        std::string err;                 // a part of standard error
    };
    const std::vector<Case> cases = {
        {"filename* before filename",
         "attachment; filename=\"plain.pdf\"; filename*=UTF-8''r%C3%A9port%202026.pdf",
         {},
         "r\xC3\xA9port 2026.pdf",
         "saved r\xC3\xA9port 2026.pdf"},
        {"filename alone, quoted",
         "attachment; filename=\"a \\\"b\\\".txt\"",
         {},
         "a \"b\".txt",
         ""},
        {"a token", "inline; filename=plain.bin", {}, "plain.bin", ""},
        {"ISO-8859-1", "attachment; filename*=iso-8859-1'en'caf%E9.txt", {}, "caf\xC3\xA9.txt", ""},
        {"a path",
         "attachment; filename=\"../../evil.sh\"",
         {},
         "download",
         "cannot be a file name here: it contains '/'"},
        {"an encoded path",
         "attachment; filename*=UTF-8''..%2Fevil",
         {},
         "download",
         "it contains '/'"},
        {"dot dot", "attachment; filename=\"..\"", {}, "download", "it names a directory"},
        {"an option", "attachment; filename=\"-rf\"", {}, "download", "it starts with '-'"},
        {"a control character",
         "attachment; filename*=UTF-8''a%0Ab",
         {},
         "download",
         "control characters"},
        {"a NUL", "attachment; filename*=UTF-8''a%00b", {}, "download", "NUL"},
        {"turned off",
         "attachment; filename=\"plain.pdf\"",
         {"--no-content-disposition"},
         "download",
         ""},
        {"OUTPUT given", "attachment; filename=\"plain.pdf\"", {"-o", "mine"}, "mine", ""},
        {"none", "attachment", {}, "download", ""},
    };
    const std::string body = randomBytes(200000, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeTree(dir.path());
        mkdir(dir.path().c_str(), 0700);
        Resource r;
        r.body = body;
        r.extraHeaders = {{"Content-Disposition", c.disposition}};
        server.set("/download", r);
        server.clearLog();
        std::vector<std::string> args = c.extra;
        args.push_back(server.url("/download?id=7"));
        const Outcome out = run(args);
        EXPECT_EQ(out.status, 0) << out.err;
        EXPECT_EQ(readFile(dir.file(c.saved)), body) << c.saved << "\n" << out.err;
        EXPECT_NE(out.err.find(c.err), std::string::npos) << out.err;
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{".stdout", ".stderr", c.saved}))
            << out.err;
        // No HEAD: the length request made ahead for the server's name is
        // ranged. An answer that names another file keeps none of its body
        // (a complete file may stand there): the job asks again. Otherwise
        // the one ranged GET brings this small file whole.
        const auto seen = server.requests("/download");
        std::size_t heads = 0;
        for (const auto& q : seen) heads += q.method == "HEAD";
        EXPECT_EQ(heads, 0u);
        const bool named =
            c.extra.empty() && std::string(c.disposition).find("filename") != std::string::npos;
        EXPECT_EQ(seen.size(), named ? 2u : 1u);
    }

    // Continued under the server's name, and complete already the third time.
    Resource slow;
    slow.body = randomBytes(4 * MiB, 3);
    slow.rateBytesPerSec = MiB;
    slow.extraHeaders = {{"Content-Disposition", "attachment; filename=\"named.bin\""}};
    server.set("/get", slow);
    removeTree(dir.path());
    mkdir(dir.path().c_str(), 0700);
    const std::vector<std::string> command = {"-n", "2", "-k", "1M", server.url("/get?f=1")};
    pid_t pid = spawn(command);
    ASSERT_TRUE(waitForSaved("named.bin.cfg"));
    kill(pid, SIGINT);
    EXPECT_EQ(finish(pid).status, 130);
    const std::int64_t saved = savedBytes(dir.file("named.bin.cfg"));
    ASSERT_GT(saved, 0);
    slow.rateBytesPerSec = 0;
    server.set("/get", slow);
    const std::int64_t before = settledBodyBytes();
    const Outcome again = run(command);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(readFile(dir.file("named.bin")), slow.body);
    // What is missing, and at most the first range of the length request
    // made ahead (nothing stands at "get"), whose answer names another
    // file: the server sends no more than that range (-k 1M) before the
    // client lets the connection go.
    EXPECT_LE(server.bodyBytesSent() - before, 4 * MiB - saved + MiB);
    const Outcome third = run(command);
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_NE(third.err.find("complete already"), std::string::npos) << third.err;
}

// Two downloads that their servers give one name: the second keeps the
// name from its URL.
TEST_F(ManyTest, TwoDownloadsTheServerNamesAlike) {
    for (const char* p : {"/d1", "/d2"}) {
        Resource r;
        r.body = bodies["/a.bin"] + p;
        r.extraHeaders = {{"Content-Disposition", "attachment; filename=\"same.bin\""}};
        server.set(p, r);
    }
    const Outcome out = run({"-j", "1", server.url("/d1"), server.url("/d2")});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(readFile(dir.file("same.bin")), bodies["/a.bin"] + "/d1");
    EXPECT_EQ(readFile(dir.file("d2")), bodies["/a.bin"] + "/d2");
    EXPECT_NE(out.err.find("another download of this run saves to same.bin"), std::string::npos)
        << out.err;
}

// Under a speed limit the files are still byte-exact, and Ctrl-C stops a
// job that the limit holds back as it stops any other.
TEST_F(ManyTest, LimitedDownloadsCompleteAndStopPromptly) {
    const Outcome limited = run({"-n", "4", "-k", "64K", "--limit-rate", "4M", "--max-overall-rate",
                                 "6M", server.url("/a.bin"), server.url("/b.bin")});
    EXPECT_EQ(limited.status, 0) << limited.err;
    EXPECT_EQ(readFile(dir.file("a.bin")), bodies["/a.bin"]);
    EXPECT_EQ(readFile(dir.file("b.bin")), bodies["/b.bin"]);

    Resource big;
    big.body = randomBytes(4 * MiB, 8);
    server.set("/big", big);
    const std::vector<std::string> command = {"-n", "8", "--limit-rate", "1K", server.url("/big")};
    pid_t pid = spawn(command);
    ASSERT_TRUE(waitForSaved("big.cfg"));
    const auto sent = Clock::now();
    kill(pid, SIGINT);
    const Outcome stopped = finish(pid);
    // Very loose: the waits for the limit end on the stop, not after it.
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(5));
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    EXPECT_LT(savedBytes(dir.file("big.cfg")), 4 * MiB);
    const Outcome again = run({"-n", "8", server.url("/big")});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(readFile(dir.file("big")), big.body);

    const Outcome low = run({"--limit-rate", "1000", server.url("/a.bin")});
    EXPECT_EQ(low.status, 1) << low.err;
}

// Several downloads, each named by its server (so each makes its length
// request ahead of its job), go with the login, the loaded cookies and the
// User-Agent on every request; an -i header= User-Agent replaces -U for
// its download alone; -v labels each download's conversation.
TEST_F(ManyTest, EachOfSeveralDownloadsGoesWithTheLoginTheCookiesAndItsUserAgent) {
    const std::pair<std::string, std::string> cookie{"cookie", "id=77"};
    for (const char* p : {"/a.bin", "/b.bin"}) {
        Resource r = loginResource(bodies[p], Resource::Login::Scheme::Digest);
        r.requiredHeader = cookie;
        r.extraHeaders = {
            {"Content-Disposition", std::string("attachment; filename=\"named-") + (p + 1) + "\""}};
        server.set(p, r);
    }
    writeFile(dir.file("jar.txt"), "127.0.0.1\tFALSE\t/\tFALSE\t0\tid\t77\n");
    writeFile(dir.file("list"), server.url("/b.bin") + "\n  header=User-Agent: Listed/2\n");
    const Outcome o = run({"-v", "-j", "2", "-n", "3", "-k", "64K", "-U", "Given/1", "-u",
                           "ann:pa55:word", "--load-cookies", "jar.txt", "--save-cookies",
                           "saved.txt", server.url("/a.bin"), "-i", "list"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(readFile(dir.file("named-a.bin")), bodies["/a.bin"]);
    EXPECT_EQ(readFile(dir.file("named-b.bin")), bodies["/b.bin"]);
    for (const char* p : {"/a.bin", "/b.bin"}) {
        SCOPED_TRACE(p);
        EXPECT_GE(gets(p).size(), 3u);
        for (const auto& q : server.requests(p)) {
            EXPECT_EQ(q.header("cookie"), "id=77") << q.method << " " << q.range;
            EXPECT_EQ(q.header("user-agent"), std::string(p) == "/a.bin" ? "Given/1" : "Listed/2")
                << q.method;
            EXPECT_EQ(q.headerCount("user-agent"), 1u);
        }
    }
    EXPECT_NE(readFile(dir.file("saved.txt")).find("\tid\t77"), std::string::npos);
    // Each download's conversation is told apart by its name, line by line.
    EXPECT_NE(o.err.find("vantrel-get: a.bin: > GET /a.bin"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("vantrel-get: b.bin: > GET /b.bin"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("vantrel-get: > "), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("pa55"), std::string::npos) << o.err;
}

// -u USER without a password asks once on the terminal, before the
// downloads start, and every download of the run logs in with it.
TEST_F(ManyTest, APasswordAskedForOnceServesEveryDownload) {
    for (const char* p : {"/a.bin", "/b.bin", "/c.bin"})
        server.set(p, loginResource(bodies[p], Resource::Login::Scheme::Basic));
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    const pid_t pid = spawn(
        {"-j", "3", "-u", "ann", server.url("/a.bin"), server.url("/b.bin"), server.url("/c.bin")},
        "", [&] {
            setsid();
            close(master);
            open(slave.c_str(), O_RDWR);  // the session's terminal now
        });
    std::string seen;
    bool answered = false;
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (stillRunning(pid) && Clock::now() < until) {
        struct pollfd p {
            master, POLLIN, 0
        };
        if (poll(&p, 1, 50) > 0 && (p.revents & POLLIN) != 0) {
            char buffer[256];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
        }
        if (!answered && seen.find("Password for ann: ") != std::string::npos) {
            ASSERT_EQ(write(master, "pa55:word\n", 10), 10);
            answered = true;
        }
    }
    const Outcome o = finish(pid);
    close(master);
    ASSERT_TRUE(answered) << seen;
    EXPECT_EQ(o.status, 0) << o.err;
    std::size_t prompts = 0;
    for (std::size_t at = seen.find("Password for"); at != std::string::npos;
         at = seen.find("Password for", at + 1))
        ++prompts;
    EXPECT_EQ(prompts, 1u) << seen;
    EXPECT_EQ(seen.find("pa55"), std::string::npos) << seen;  // not echoed
    for (const char* p : {"/a.bin", "/b.bin", "/c.bin"})
        EXPECT_EQ(readFile(dir.file(p + 1)), bodies[p]) << p;
}

// -R and -N act on the file the server names: the first run gives each
// named file the remote time, the second fetches only the one whose remote
// file became newer.
TEST_F(ManyTest, RemoteTimeAndTimestampingOfServerNamedFiles) {
    const time_t remote = 1623146400;
    for (const char* p : {"/a.bin", "/b.bin"}) {
        Resource r;
        r.body = bodies[p];
        r.lastModified = "Tue, 08 Jun 2021 10:00:00 GMT";
        r.extraHeaders = {
            {"Content-Disposition", std::string("attachment; filename=\"named-") + (p + 1) + "\""}};
        server.set(p, r);
    }
    Outcome o = run({"-N", server.url("/a.bin"), server.url("/b.bin")});
    ASSERT_EQ(o.status, 0) << o.err;
    for (const char* name : {"named-a.bin", "named-b.bin"})
        EXPECT_EQ(mtimeOf(dir.file(name)), remote) << name;
    setMtime(dir.file("named-b.bin"), remote - 3600);  // older than the remote file now
    server.clearLog();
    o = run({"-N", server.url("/a.bin"), server.url("/b.bin")});
    ASSERT_EQ(o.status, 0) << o.err;
    // Nothing stands at a.bin, so the length request made ahead was the
    // ranged GET; its answer names another file, so it kept nothing, and the
    // complete named-a.bin asked for nothing more.
    const auto askedA = gets("/a.bin");
    ASSERT_EQ(askedA.size(), 1u);
    EXPECT_EQ(askedA.front().range.rfind("bytes=0-", 0), 0u);
    EXPECT_EQ(mtimeOf(dir.file("named-a.bin")), remote);
    EXPECT_FALSE(gets("/b.bin").empty());
    EXPECT_EQ(readFile(dir.file("named-b.bin")), bodies["/b.bin"]);
    EXPECT_EQ(mtimeOf(dir.file("named-b.bin")), remote);
    EXPECT_NE(o.err.find("1 saved, 1 skipped as complete already"), std::string::npos) << o.err;
    EXPECT_FALSE(fileExists(dir.file("a.bin")));
}

// ---- Mirrors ----

// --mirror and the tab-separated sources of an -i line: the file comes from
// every server that has it, a server that may not be used is named with its
// reason, and the progress line counts the sources.
TEST_F(CliTest, MirrorsFetchOneFileFromSeveralServers) {
    const std::string body = randomBytes(3 * MiB, 61);
    const auto copy = [&](const std::string& etag, const char* lastModified) {
        Resource r;
        r.body = body;
        r.etag = etag;
        r.lastModified = lastModified;
        r.rateBytesPerSec = 4 * MiB;
        return r;
    };
    TestServer second, third;
    server.set("/m.bin", copy("\"a\"", "Tue, 01 Dec 2026 10:00:00 GMT"));
    second.set("/m.bin", copy("\"b\"", "Tue, 01 Dec 2026 10:00:00 GMT"));
    third.set("/m.bin", copy("\"c\"", "Wed, 02 Dec 2026 10:00:00 GMT"));  // another date: left out
    const auto ranges = [](const TestServer& s) {
        size_t n = 0;
        for (const auto& r : s.requests("/m.bin"))
            n += r.method == "GET" && r.range != "bytes=0-0" ? 1 : 0;
        return n;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string list;  // the -i file, when not empty
    };
    const std::string tab = "\t";
    const Case cases[] = {
        {"--mirror twice",
         {"-v", "-k", "256K", "--mirror", second.url("/m.bin"), "--mirror", third.url("/m.bin"),
          server.url("/m.bin"), "o0.bin"},
         ""},
        {"tab-separated on an -i line",
         {"-v", "-k", "256K", "-i", "list"},
         server.url("/m.bin") + tab + second.url("/m.bin") + tab + third.url("/m.bin") +
             "\n  out=o1.bin\n"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearLog();
        second.clearLog();
        third.clearLog();
        if (!c.list.empty()) {
            ASSERT_TRUE(writeFile(dir.file("list"), c.list));
        }
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(readFile(dir.file("o" + std::to_string(i++) + ".bin")), body);
        EXPECT_GT(ranges(server), 0u);
        EXPECT_GT(ranges(second), 0u);
        EXPECT_EQ(ranges(third), 0u);
        EXPECT_NE(o.err.find("source " + third.url("/m.bin") + " left out: its Last-Modified"),
                  std::string::npos)
            << o.err;
        EXPECT_NE(o.err.find("source " + second.url("/m.bin") + ": "), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("2 sources"), std::string::npos) << o.err;
    }
}

TEST_F(CliTest, MirrorUsageErrors) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string list;
        const char* says;
    };
    const Case cases[] = {
        {"no URL",
         {"--mirror", "ftp://x/f", server.url("/m"), "x"},
         "",
         "--mirror must start with http"},
        {"with --simple",
         {"--simple", "--mirror", server.url("/n"), server.url("/m"), "x"},
         "",
         "--simple"},
        {"two downloads",
         {"--mirror", server.url("/n"), "-P", "d", server.url("/m"), server.url("/k")},
         "",
         "--mirror adds sources to one download"},
        {"an empty source on a list line",
         {"-i", "list"},
         server.url("/m") + "\t\t" + server.url("/n") + "\n",
         "list:1: an empty source"},
        {"a source that is no URL",
         {"-i", "list"},
         server.url("/m") + "\tmirror.bin\n",
         "list:1: expected a URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.list.empty()) {
            ASSERT_TRUE(writeFile(dir.file("list"), c.list));
        }
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_TRUE(server.requests().empty());
    }
}

// A mirror that serves other bytes of the same length and date: only the
// checksum tells, and nothing of the mix is put in place.
TEST_F(CliTest, AMirrorOfOtherBytesEndsWithTheChecksumsStatusAndNothingInPlace) {
    const std::string body = randomBytes(2 * MiB, 62);
    Resource good;
    good.body = body;
    good.lastModified = "Tue, 01 Dec 2026 10:00:00 GMT";
    good.rateBytesPerSec = 4 * MiB;
    Resource other = good;
    other.body = randomBytes(body.size(), 63);
    TestServer second;
    server.set("/x.bin", good);
    second.set("/x.bin", other);
    const std::string sha256 = coreutilsDigest("sha256sum", body, dir);
    const Outcome o = run({"-n", "4", "-k", "128K", "--checksum", "sha256=" + sha256, "--mirror",
                           second.url("/x.bin"), server.url("/x.bin"), "x.bin"});
    EXPECT_EQ(o.status, 15) << o.err;
    EXPECT_FALSE(fileExists(dir.file("x.bin")));
    EXPECT_TRUE(fileExists(dir.file("x.bin.bad")));
    EXPECT_FALSE(fileExists(dir.file("x.bin.tmp")));
    EXPECT_FALSE(fileExists(dir.file("x.bin.cfg")));
    EXPECT_NE(o.err.find("not " + sha256 + " as given: renamed to x.bin.bad"), std::string::npos)
        << o.err;
    size_t fromSecond = 0;
    for (const auto& r : second.requests("/x.bin"))
        fromSecond += r.method == "GET" && r.range != "bytes=0-0";
    EXPECT_GT(fromSecond, 0u);
}
